// What a feature that needs an account shows while nobody is signed in: a plain statement where the
// person reached for it, and the way to sign in.
import { Button } from "../app/components";
import { useApp } from "../app/context";

export function NeedsAccount({ title, body, signIn }: { title: string; body: string; signIn(): void }) {
  const { t } = useApp();
  return (
    <div className="empty-state needs-account" data-needs-account="">
      <strong>{title}</strong>
      <p className="muted">{body}</p>
      <Button variant="primary" onClick={signIn}>{t("auth.signIn.submit")}</Button>
    </div>
  );
}
