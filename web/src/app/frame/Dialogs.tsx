// The dialogs the frame opens: the palette, about, invitation, two-factor set-up, feedback, the
// book's computer dialogs, support, the first steps and the unattended-access set-up. The frame
// keeps which is open; this only draws them.
import { Suspense } from "react";
import { RecoveryKeyDialog } from "../../account/BookScreens";
import type { Route } from "../../shell/routes";
import type { GroupRecord } from "../../shell/computers";
import type { Step } from "../../shell/firstSteps";
import { PasswordDialog } from "../../viewer/Viewer";
import type { Adapters, Computer } from "../adapters";
import type { FrameDialog } from "../dialogs";
import { ChecklistDialog, SupportDialog, useFirstSteps, useSupportGoal } from "../Support";
import { isThisComputer } from "./ThisComputer";
import {
  AboutDialog,
  ComputerDialog,
  DetailsDialog,
  FeedbackDialog,
  GroupDialog,
  InviteDialog,
  Palette,
  RemoveDialog,
  SessionEndedDialog,
  TotpDialog,
  UnattendedDialog,
} from "./lazyParts";

export function Dialogs(props: {
  adapters: Adapters;
  computers: Computer[];
  groups: GroupRecord[];
  hostAddress: string | null;
  local: boolean;
  palette: boolean;
  setPalette(open: boolean): void;
  about: boolean;
  setAbout(open: boolean): void;
  invite: boolean;
  setInvite(open: boolean): void;
  feedback: boolean;
  setFeedback(open: boolean): void;
  totp: null | "page" | "banner";
  closeTotp(): void;
  dialog: FrameDialog | null;
  setDialog(d: FrameDialog): void;
  closeDialog(): void;
  reload(): void;
  goal: ReturnType<typeof useSupportGoal>;
  done: ReturnType<typeof useFirstSteps>;
  go(r: Route): void;
  copyAddress(): void;
  openAdd(group: string | null): void;
  connect(address: string, name: string): void;
  needAccount(): void;
}) {
  const { adapters, computers, groups, local, palette, setPalette, about, setAbout, invite, setInvite, feedback, setFeedback, totp, closeTotp } = props;
  const { hostAddress, dialog, setDialog, closeDialog, reload, goal, done, go, copyAddress, openAdd, connect, needAccount } = props;
  return (
    <>
      <Suspense fallback={null}>
        {palette && (
          <Palette
            computers={computers}
            go={go}
            copyAddress={copyAddress}
            openAbout={() => setAbout(true)}
            openAdd={local ? undefined : () => openAdd(null)}
            connect={connect}
            close={() => setPalette(false)}
          />
        )}
        {about && <AboutDialog close={() => setAbout(false)} />}
        {invite && <InviteDialog adapters={adapters} close={() => setInvite(false)} />}
        {totp && <TotpDialog close={closeTotp} />}
        {feedback && (
          <Suspense fallback={null}>
            <FeedbackDialog account={adapters.account} close={() => setFeedback(false)} />
          </Suspense>
        )}
      </Suspense>
      <Suspense fallback={null}>
        {dialog?.kind === "add" && (
          <ComputerDialog adapters={adapters} computers={computers} groups={groups} group={dialog.group} saved={reload} close={closeDialog} />
        )}
        {dialog?.kind === "edit" && (
          <ComputerDialog adapters={adapters} computers={computers} groups={groups} editing={dialog.computer} saved={reload} close={closeDialog} />
        )}
        {dialog?.kind === "details" && (
          <DetailsDialog
            computer={dialog.computer}
            groups={groups}
            edit={() => setDialog({ kind: "edit", computer: dialog.computer })}
            remove={() => setDialog({ kind: "remove", computer: dialog.computer })}
            unattended={isThisComputer(dialog.computer, adapters.account, hostAddress) ? () => setDialog({ kind: "unattended" }) : undefined}
            ownAddress={hostAddress}
            close={closeDialog}
          />
        )}
        {dialog?.kind === "remove" && <RemoveDialog adapters={adapters} computer={dialog.computer} saved={reload} close={closeDialog} />}
        {dialog?.kind === "group" && <GroupDialog adapters={adapters} groups={groups} saved={reload} close={closeDialog} />}
        {dialog?.kind === "ended" && <SessionEndedDialog ended={dialog.ended} close={closeDialog} />}
      </Suspense>
      {dialog?.kind === "support" && (
        <SupportDialog
          goal={goal}
          invite={() => {
            closeDialog();
            setInvite(true);
          }}
          close={closeDialog}
        />
      )}
      {dialog?.kind === "checklist" && done && (
        <ChecklistDialog
          done={done}
          act={(step: Step) => {
            if (step === "add_computer") {
              if (!local) return setDialog({ kind: "add" });
              closeDialog();
              return needAccount();
            }
            closeDialog();
            if (step === "first_connection") {
              go({ name: "overview" });
              requestAnimationFrame(() => document.getElementById("connect-field")?.focus());
            } else setInvite(true);
          }}
          close={closeDialog}
        />
      )}
      <Suspense fallback={null}>{dialog?.kind === "unattended" && <UnattendedDialog close={closeDialog} />}</Suspense>
      <RecoveryKeyDialog />
      <PasswordDialog />
    </>
  );
}
