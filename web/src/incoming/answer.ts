// Sends an answer to `engine_answer` and, once it went through, writes the declines, blocks and
// reports into this computer's security history. Both request surfaces answer through here.
import { logLocalSecurityEvent } from "../account/Activity";
import { invoke } from "../shell/bridge";
import { answerArgs, historyEntries, type Answer, type IncomingRequest } from "./request";

export async function sendAnswer(r: IncomingRequest, a: Answer): Promise<void> {
  await invoke("engine_answer", answerArgs(r, a));
  recordAnswer(r, a);
}

// The security history's entries of an answer that went through.
export function recordAnswer(r: IncomingRequest, a: Answer): void {
  for (const e of historyEntries(r, a))
    logLocalSecurityEvent({
      kind: e.kind,
      subject: e.subject || null,
      address: e.address ?? null,
      count: null,
      first_contact: e.first_contact === true,
    });
}
