// The credential-storage banner: shown while reading the signed-in account fails because the system's
// password storage is locked or missing. Its button retries the storage, then reads the account again
// and, when that works, every other read of the screens.
import { createContext, useContext, useRef, useState, type ReactNode } from "react";
import { Button } from "../app/components";
import { useApp } from "../app/context";

export interface StorageHealth {
  // Reading the account failed with the storage text.
  failed: boolean;
  retrying: boolean;
  // Whether the retry worked; a press while one runs starts none and answers with that one.
  retry(): Promise<boolean>;
  // Grows each time every read should be made again.
  epoch: number;
}

const Ctx = createContext<StorageHealth>({ failed: false, retrying: false, retry: async () => false, epoch: 0 });

export const useStorageHealth = () => useContext(Ctx);

// The retry sequence: the storage, then the account, then everything else; any failure ends it
// silently and the banner stays while the account read still fails.
export async function retryStorage(
  retryCommand: () => Promise<unknown>,
  readAccount: () => Promise<unknown>,
  refreshAll: () => void,
): Promise<boolean> {
  try {
    await retryCommand();
    await readAccount();
  } catch {
    return false;
  }
  refreshAll();
  return true;
}

export function StorageHealthProvider({
  failed,
  retryCommand,
  readAccount,
  children,
}: {
  failed: boolean;
  retryCommand: () => Promise<unknown>;
  readAccount: () => Promise<unknown>;
  children: ReactNode;
}) {
  const [retrying, setRetrying] = useState(false);
  const [epoch, setEpoch] = useState(0);
  const running = useRef<Promise<boolean> | null>(null);
  const retry = () => {
    if (running.current) return running.current;
    setRetrying(true);
    const run = retryStorage(retryCommand, readAccount, () => setEpoch((e) => e + 1)).then((worked) => {
      running.current = null;
      setRetrying(false);
      return worked;
    });
    running.current = run;
    return run;
  };
  return <Ctx.Provider value={{ failed, retrying, retry, epoch }}>{children}</Ctx.Provider>;
}

export function KeyringBanner() {
  const { t } = useApp();
  const health = useStorageHealth();
  if (!health.failed) return null;
  return (
    <div className="banner banner-warning" role="status" data-banner="keyring">
      <div className="banner-text">
        <strong>{t("banner.keyring")}</strong>
        <span>{t("banner.keyring.body")}</span>
      </div>
      <Button variant="secondary" disabled={health.retrying} onClick={() => void health.retry()}>
        {t("common.retry")}
      </Button>
    </div>
  );
}
