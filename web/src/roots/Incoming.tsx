// The request window's root; its card comes with the incoming-request area.
export default function IncomingRoot() {
  return <div className="incoming-root" />;
}
