// What the palette, the menus and the shortcuts do beyond moving between screens: connect to a typed
// address or a computer of the book, add a computer, copy this computer's address, and, while nobody
// is signed in, say that the book needs an account.
import { useCallback } from "react";
import type { SignInWay } from "../../account/without_account";
import { groupDigits as groupedAddress } from "../../shell/palette";
import { HOME } from "../../shell/tabs";
import { parseTyped } from "../../viewer/address";
import type { ViewerApi } from "../../viewer/useViewer";
import type { Computer } from "../adapters";
import type { useApp } from "../context";
import type { FrameDialog } from "../dialogs";
import type { useToast } from "../Toasts";

export function usePaletteActions({ computers, viewer, hostAddress, local, onSignIn, setActive, setDialog, t, toast }: {
  computers: Computer[];
  viewer: ViewerApi;
  hostAddress: string | null;
  local: boolean;
  onSignIn?: SignInWay;
  setActive(id: string): void;
  setDialog(d: FrameDialog): void;
  t: ReturnType<typeof useApp>["t"];
  toast: ReturnType<typeof useToast>;
}) {
  // The palette's connection: a typed address, or a computer of the book.
  const connect = useCallback(
    (address: string, name: string) => {
      const digits = parseTyped(address);
      const c = computers.find((x) => x.address === address.replace(/\D/g, ""));
      if (c) viewer.connect({ address: c.address, computerId: c.id, name: c.name });
      else if (digits) viewer.connect({ address: digits.kind === "address" ? digits.address : digits.code, ...(name !== address ? { name } : {}) });
    },
    [computers, viewer.connect],
  );
  const needAccount = useCallback(
    () =>
      toast({
        key: "needs-account",
        title: t("thisComputer.noAccount.book"),
        ...(onSignIn
          ? { description: t("thisComputer.noAccount.book.body"), action: t("auth.signIn.submit"), onAction: onSignIn }
          : onSignIn === null
            ? { description: t("thisComputer.noService.book.body") }
            : {}),
      }),
    [t, toast, onSignIn],
  );
  const openAdd = useCallback(
    (group: string | null) => {
      setActive(HOME);
      if (local) needAccount();
      else setDialog({ kind: "add", group });
    },
    [local, needAccount, setActive],
  );

  const copyAddress = useCallback(() => {
    if (!hostAddress) return;
    const shown = groupedAddress(hostAddress);
    navigator.clipboard.writeText(hostAddress).then(
      () => toast({ title: t("thisComputer.addressCopied", { address: shown }) }),
      () => {},
    );
  }, [hostAddress, t, toast]);
  return { connect, needAccount, openAdd, copyAddress };
}
