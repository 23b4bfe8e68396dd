// This computer's permissions as the one-time help screen warns about them: the host status lacks
// screen recording (or, on macOS, accessibility). The text follows the system; "Fix" asks the system
// for the permission that is missing.
import { readPermissions, type Permissions } from "../app/engine";
import type { Platform } from "../shell/motion";

export interface PermissionWarning {
  key: string;
  ask: "screen_recording" | "accessibility";
}

const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

// The permissions a host status carries; none when it carries none that can be read.
export const permissionsOf = (host: unknown): Permissions | null => readPermissions(obj(host)?.permissions);

export function permissionWarning(p: Permissions | null, platform: Platform): PermissionWarning | null {
  if (!p) return null;
  if (!p.screen_recording)
    return { key: platform === "linux" ? /*msg*/ "thisComputer.noPermissionLinux" : /*msg*/ "thisComputer.noPermission", ask: "screen_recording" };
  if (platform === "macos" && !p.accessibility) return { key: /*msg*/ "thisComputer.noControl", ask: "accessibility" };
  return null;
}
