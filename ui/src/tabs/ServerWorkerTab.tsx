import { Gauge, RadioTower } from "lucide-react";
import { Card, SectionTitle, StatusPill } from "../components/blocks";
import {
  activeHoursText,
  benchmarkIssues,
  complianceTone,
  fixed,
  isBenchmarkEligible,
  requiredHoursText,
} from "../logic";
import type { AppState, BenchmarkResult, WorkerStats } from "../types";

export function ServerWorkerTab({
  state,
  serverName,
  setServerName,
  slots,
  lastBenchmark,
  workerStats,
  onLoadSlots,
  onBenchmark,
  onConnect,
  onDisconnect,
  onRemove,
}: {
  state: AppState;
  serverName: string;
  setServerName: (name: string) => void;
  slots: number | null;
  lastBenchmark: BenchmarkResult | null;
  workerStats: WorkerStats | null;
  onLoadSlots: () => void;
  onBenchmark: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
  onRemove: () => void;
}) {
  const { runtime, config } = state;
  const benchmark = lastBenchmark ?? runtime.lastBenchmark;
  const compliance = workerStats?.compliance ?? null;
  const registered = workerStats?.registered === true || config.isServer === true;
  const eligible = benchmark ? isBenchmarkEligible(benchmark) : false;
  const issues = benchmark ? benchmarkIssues(benchmark) : [];
  const progress = runtime.benchmark;
  const showProgress = !!progress && (progress.phase !== "done" || !benchmark);
  const slotsText = slots === null ? "slots unknown" : `${slots}/${workerStats ? workerStats.slotsTotal : 5} slots`;

  return (
    <div className="panel-grid">
      <Card>
        <SectionTitle icon={RadioTower} title="Public worker" />
        <div className="status-grid">
          <StatusPill label={runtime.workerStatus} tone={runtime.workerStatus === "connected" ? "good" : "neutral"} />
          <StatusPill label={registered ? "registered" : "not registered"} tone={registered ? "good" : "warn"} />
          <StatusPill label={slotsText} tone={(slots ?? 0) > 0 ? "good" : "warn"} />
          <StatusPill
            label={`${activeHoursText(compliance)}/${requiredHoursText(compliance)}h weekly`}
            tone={complianceTone(compliance?.status)}
          />
        </div>
        <label className="field-label">
          Renderer name
          <input type="text" value={serverName} maxLength={80} onChange={(e) => setServerName(e.target.value)} />
        </label>
        <div className="button-row">
          <button type="button" className="secondary-button" onClick={onLoadSlots}>
            Check slots
          </button>
          <button type="button" className="secondary-button" disabled={slots === 0 && !registered} onClick={onBenchmark}>
            Benchmark
          </button>
        </div>
        <div className="button-row">
          <button type="button" className="secondary-button" onClick={onConnect}>
            Connect
          </button>
          <button type="button" className="secondary-button" onClick={onDisconnect}>
            Disconnect
          </button>
          <button type="button" className="danger-button" onClick={onRemove}>
            Remove
          </button>
        </div>
      </Card>
      <Card>
        <SectionTitle icon={Gauge} title="Benchmark result" />
        {showProgress && progress ? (
          <>
            <div className="progress-track">
              <span style={{ width: `${progress.percent}%` }} />
            </div>
            <p className="muted">{progress.message}</p>
          </>
        ) : benchmark ? (
          <BenchmarkResultView benchmark={benchmark} eligible={eligible} registered={registered} issues={issues} />
        ) : (
          <p className="muted">Run benchmark to validate this PC before contributing render capacity.</p>
        )}
      </Card>
    </div>
  );
}

export function BenchmarkResultView({
  benchmark,
  eligible,
  registered,
  issues,
}: {
  benchmark: BenchmarkResult;
  eligible: boolean;
  registered: boolean;
  issues: string[];
}) {
  return (
    <div className="benchmark-result">
      <div className="benchmark-result-head">
        <StatusPill label={eligible ? "benchmark passed" : "requirements not met"} tone={eligible ? "good" : "warn"} />
        {registered && <StatusPill label="already registered" tone="good" />}
      </div>
      <div className="benchmark-result-grid">
        <ResultMetric
          label="Render obtained"
          value={`${fixed(benchmark.renderTimeMs / 1000, 1)}s`}
          detail={`limit ${fixed(benchmark.maxRenderMs / 1000, 0)}s`}
          ok={benchmark.renderTimeMs <= benchmark.maxRenderMs}
        />
        <ResultMetric
          label="Download obtained"
          value={`${fixed(benchmark.downloadMbps, 1)} Mbps`}
          detail={`min ${fixed(benchmark.minMbps, 0)} Mbps`}
          ok={benchmark.downloadMbps >= benchmark.minMbps}
        />
        <ResultMetric
          label="Upload obtained"
          value={`${fixed(benchmark.uploadMbps, 1)} Mbps`}
          detail={`min ${fixed(benchmark.minUploadMbps, 0)} Mbps`}
          ok={benchmark.uploadMbps >= benchmark.minUploadMbps}
        />
        <ResultMetric
          label="Latency"
          value={`${fixed(benchmark.latencyMs, 0)}ms`}
          detail={benchmark.benchmarkSource}
          ok
        />
      </div>
      <div className="result-stack">
        <span className="result-gpu">{benchmark.gpuName}</span>
        <p className="muted">
          {issues.length > 0 ? issues.join(" ") : "This benchmark meets the current renderer requirements."}
        </p>
      </div>
    </div>
  );
}

function ResultMetric({ label, value, detail, ok }: { label: string; value: string; detail: string; ok: boolean }) {
  return (
    <div className={ok ? "result-metric ok" : "result-metric warn"}>
      <span>{label}</span>
      <b>{value}</b>
      <small>{detail}</small>
    </div>
  );
}
