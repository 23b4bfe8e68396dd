// Screens and dialogs that are not part of the first view load on their own, and are fetched once the
// frame is up so that opening them later does not wait.
import { lazy, useEffect } from "react";

const loadSettings = () => import("../SettingsPage");
const loadPalette = () => import("../Palette");
const loadAbout = () => import("../About");
const loadInvite = () => import("../Invite");
const loadAccount = () => import("../../account/AccountPage");
const loadSessionPanel = () => import("../../viewer/SessionPanel");
const loadActivity = () => import("../../account/ActivityScreens");
const loadDialogs = () => import("../ComputerDialogs");
export const SettingsPage = lazy(() => loadSettings().then((m) => ({ default: m.SettingsPage })));
export const Palette = lazy(() => loadPalette().then((m) => ({ default: m.Palette })));
export const AboutDialog = lazy(() => loadAbout().then((m) => ({ default: m.AboutDialog })));
export const InviteDialog = lazy(() => loadInvite().then((m) => ({ default: m.InviteDialog })));
export const AccountPage = lazy(() => loadAccount().then((m) => ({ default: m.AccountPage })));
export const TotpDialog = lazy(() => loadAccount().then((m) => ({ default: m.TotpDialog })));
export const SecurityLogPage = lazy(() => loadActivity().then((m) => ({ default: m.SecurityLogPage })));
export const FeedbackDialog = lazy(() => loadActivity().then((m) => ({ default: m.FeedbackDialog })));
export const SessionPanel = lazy(() => loadSessionPanel().then((m) => ({ default: m.SessionPanel })));
export const ComputerDialog = lazy(() => loadDialogs().then((m) => ({ default: m.ComputerDialog })));
export const DetailsDialog = lazy(() => loadDialogs().then((m) => ({ default: m.DetailsDialog })));
export const RemoveDialog = lazy(() => loadDialogs().then((m) => ({ default: m.RemoveDialog })));
export const GroupDialog = lazy(() => loadDialogs().then((m) => ({ default: m.GroupDialog })));
export const SessionEndedDialog = lazy(() => loadDialogs().then((m) => ({ default: m.SessionEndedDialog })));
export const UnattendedDialog = lazy(() => import("../../host/UnattendedDialog").then((m) => ({ default: m.UnattendedDialog })));
export function usePrefetch() {
  useEffect(() => {
    const timer = setTimeout(() => {
      for (const load of [loadSettings, loadPalette, loadAbout, loadInvite, loadAccount, loadSessionPanel, loadActivity, loadDialogs]) load().catch(() => {});
    }, 300);
    return () => clearTimeout(timer);
  }, []);
}
