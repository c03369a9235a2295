import { useEffect, useRef } from "react";
import { Cpu, Gauge, RadioTower } from "lucide-react";
import { Metric } from "../components/blocks";
import { fixed } from "../logic";
import type { BenchmarkResult } from "../types";

// The modal that offers a benchmarked PC to the public render pool. It closes
// only through its own buttons (or the flows), never by the backdrop or Escape.
export function EnrollmentDialog({
  benchmark,
  serverName,
  setServerName,
  slots,
  busy,
  onCancel,
  onConfirm,
}: {
  benchmark: BenchmarkResult;
  serverName: string;
  setServerName: (name: string) => void;
  slots: number;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => nameField.current?.focus(), []);

  return (
    <div className="modal-scrim" role="presentation">
      <section className="confirm-panel" role="dialog" aria-modal="true" aria-labelledby="register-renderer-title">
        <p className="eyebrow">renderer enrollment</p>
        <h3 id="register-renderer-title">Add this PC as a Ravo renderer?</h3>
        <p className="muted">
          There are {fixed(slots, 0)} public slots available. Adding this PC grants Orlu through the renderer program
          while it stays registered and meets the weekly active-hours policy.
        </p>
        <div className="benchmark-grid">
          <Metric icon={Gauge} label="Render" value={`${fixed(benchmark.renderTimeMs / 1000, 1)}s`} tone="neutral" />
          <Metric icon={RadioTower} label="Download" value={`${fixed(benchmark.downloadMbps, 1)} Mbps`} tone="good" />
          <Metric icon={RadioTower} label="Upload" value={`${fixed(benchmark.uploadMbps, 1)} Mbps`} tone="good" />
          <Metric icon={Cpu} label="GPU" value={benchmark.gpuName} tone="neutral" />
        </div>
        <label className="field-label">
          Renderer name
          <input
            ref={nameField}
            type="text"
            value={serverName}
            maxLength={80}
            onChange={(e) => setServerName(e.target.value)}
          />
        </label>
        <div className="button-row end">
          <button type="button" className="secondary-button" disabled={busy} onClick={onCancel}>
            Not now
          </button>
          <button
            type="button"
            className="primary-button"
            disabled={busy || slots <= 0 || serverName.trim() === ""}
            onClick={onConfirm}
          >
            {busy ? "Adding..." : "Add and connect"}
          </button>
        </div>
      </section>
    </div>
  );
}
