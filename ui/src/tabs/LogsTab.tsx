import { Terminal } from "lucide-react";
import { Card, SectionTitle } from "../components/blocks";

export function LogsTab({ logs, onOpen }: { logs: string[]; onOpen: () => void }) {
  return (
    <Card>
      <div className="logs-header">
        <SectionTitle icon={Terminal} title="Runtime logs" />
        <button type="button" className="secondary-button" onClick={onOpen}>
          Open logs folder
        </button>
      </div>
      <pre className="log-view">{logs.length > 0 ? logs.join("\n") : "No logs yet."}</pre>
    </Card>
  );
}
