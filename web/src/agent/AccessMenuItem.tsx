// The computer menu's AI-access item. It lives apart from the settings section so that the main
// window's computer list does not load the whole section with it.
import { useApp } from "../app/context";
import { ai, type AiStatus } from "./api";
import { applyStatus, useAiStatus } from "./status";

// The item is there only once the status is known and agents are on.
export const aiAccessShown = (status: AiStatus | undefined): status is AiStatus => !!status?.supported && status.enabled;

export function AiAccessMenuItem({ computerId }: { computerId: string }) {
  const { t } = useApp();
  const status = useAiStatus();
  if (!aiAccessShown(status)) return null;
  const on = status.allowed.includes(computerId);
  return (
    <button role="menuitemcheckbox" aria-checked={on} onClick={() => void applyStatus(ai.setAccess(computerId, !on))}>
      {t("menu.aiAccess")}
    </button>
  );
}
