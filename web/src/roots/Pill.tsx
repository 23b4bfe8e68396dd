// The session pill's root; its screen comes with the remote-help area.
export default function PillRoot() {
  return <div className="pill-root" />;
}
