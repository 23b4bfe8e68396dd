import { useState } from "react";
import { useApp } from "./context";

// Reading the account failed because the system keyring did not open: the banner that offers a retry,
// on the sign-in screen and above the home column's banners.
export const STORAGE_UNAVAILABLE = "Secure credential storage is unavailable:";

export function keyringTrouble(e: unknown): boolean {
  return typeof e === "string" && e.startsWith(STORAGE_UNAVAILABLE);
}

export function KeyringBanner({ retry }: { retry(): Promise<void> }) {
  const { t } = useApp();
  const [busy, setBusy] = useState(false);
  return (
    <div className="banner banner-warning" data-banner="keyring" role="status">
      <div className="banner-text">
        <strong>{t("banner.keyring")}</strong>
        <span>{t("banner.keyring.body")}</span>
      </div>
      <button
        className="button button-secondary"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          retry().finally(() => setBusy(false));
        }}
      >
        {t("common.retry")}
      </button>
    </div>
  );
}

