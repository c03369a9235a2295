import { Cpu, FileClock, Gauge, MonitorPlay, Play, Square } from "lucide-react";
import { Card, Metric } from "../components/blocks";
import { fixed } from "../logic";
import type { AppState, BenchmarkResult } from "../types";

export function DashboardTab({
  state,
  lastBenchmark,
  onStart,
  onStop,
  onBenchmark,
}: {
  state: AppState;
  lastBenchmark: BenchmarkResult | null;
  onStart: () => void;
  onStop: () => void;
  onBenchmark: () => void;
}) {
  const { runtime, history } = state;
  const running = runtime.watcherStatus === "running";
  const benchmark = lastBenchmark ?? runtime.lastBenchmark;
  const newest = history[0];

  return (
    <div className="grid-main">
      <Card>
        <Metric icon={MonitorPlay} label="Auto Renderer" value={runtime.watcherStatus} tone={running ? "good" : "neutral"} />
        <div className="button-row">
          <button type="button" className="primary-button" disabled={running} onClick={onStart}>
            <Play size={16} aria-hidden="true" />
            Start
          </button>
          <button type="button" className="secondary-button" disabled={!running} onClick={onStop}>
            <Square size={16} aria-hidden="true" />
            Stop
          </button>
        </div>
      </Card>
      <Card>
        <Metric
          icon={Cpu}
          label="Worker"
          value={runtime.workerStatus}
          tone={runtime.workerStatus === "connected" ? "good" : "neutral"}
        />
        <p className="muted">Renderer: {runtime.rendererInstalled ? "ready" : "not downloaded"}</p>
        <button type="button" className="secondary-button full" onClick={onBenchmark}>
          <Gauge size={16} aria-hidden="true" />
          Run benchmark
        </button>
      </Card>
      <Card>
        <Metric icon={FileClock} label="Latest" value={newest?.status || "empty"} tone="neutral" />
        <p className="muted">{newest?.title || "No local events yet"}</p>
        {benchmark && (
          <p className="muted">
            {benchmark.gpuName} | {fixed(benchmark.downloadMbps, 1)} down / {fixed(benchmark.uploadMbps, 1)} up
          </p>
        )}
      </Card>
    </div>
  );
}
