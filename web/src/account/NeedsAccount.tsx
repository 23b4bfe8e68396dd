// What a feature that needs an account shows while nobody is signed in: a plain statement where the
// person reached for it, and the way to sign in where signing in is possible. Without an account
// service there is none: the statement says so and offers nothing that could only fail. Until the
// program has said which, only the statement's title shows.
import { Button } from "../app/components";
import { useApp } from "../app/context";
import type { SignInWay } from "./without_account";

const TEXTS = {
  book: { title: /*msg*/ "thisComputer.noAccount.book", body: /*msg*/ "thisComputer.noAccount.book.body", noService: /*msg*/ "thisComputer.noService.book.body" },
  account: { title: /*msg*/ "thisComputer.noAccount.account", body: /*msg*/ "thisComputer.noAccount.account.body", noService: /*msg*/ "thisComputer.noService.account.body" },
} as const;

export function NeedsAccount({ area, signIn }: { area: keyof typeof TEXTS; signIn: SignInWay }) {
  const { t } = useApp();
  const texts = TEXTS[area];
  return (
    <div className="empty-state needs-account" data-needs-account="">
      <strong>{t(texts.title)}</strong>
      {signIn !== undefined && <p className="muted">{t(signIn ? texts.body : texts.noService)}</p>}
      {signIn && <Button variant="primary" onClick={signIn}>{t("auth.signIn.submit")}</Button>}
    </div>
  );
}
