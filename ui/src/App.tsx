import { startTransition, useCallback, useEffect, useState } from "react";
import {
  CircleAlert,
  Cpu,
  Gauge,
  History,
  LoaderCircle,
  MonitorPlay,
  RotateCw,
  Settings,
  Terminal,
  type LucideIcon,
} from "lucide-react";
import type { UnlistenFn } from "./bridge";
import * as api from "./api";
import { AccountDock } from "./components/blocks";
import { errorText as failureText, isBenchmarkEligible } from "./logic";
import {
  defaultSettingsDraft,
  draftFromConfig,
  rendererNameFromConfig,
  saveInputFromDraft,
  type SettingsDraft,
} from "./settingsDraft";
import { AutoRendererTab } from "./tabs/AutoRendererTab";
import { DashboardTab } from "./tabs/DashboardTab";
import { EnrollmentDialog } from "./tabs/EnrollmentDialog";
import { HistoryTab } from "./tabs/HistoryTab";
import { LogsTab } from "./tabs/LogsTab";
import { ServerWorkerTab } from "./tabs/ServerWorkerTab";
import { SettingsTab } from "./tabs/SettingsTab";
import type { AppState, BenchmarkResult, WorkerHistoryEntry, WorkerStats } from "./types";

type TabKey = "dashboard" | "auto" | "server" | "history" | "settings" | "logs";

const TABS: { key: TabKey; label: string; icon: LucideIcon }[] = [
  { key: "dashboard", label: "Dashboard", icon: Gauge },
  { key: "auto", label: "Auto Renderer", icon: MonitorPlay },
  { key: "server", label: "Server Worker", icon: Cpu },
  { key: "history", label: "History", icon: History },
  { key: "settings", label: "Settings", icon: Settings },
  { key: "logs", label: "Logs", icon: Terminal },
];

const NO_SLOTS = "No public renderer slots are available right now.";

// The root component and the only holder of UI state. Every user action runs
// through `runAction`: busy label, error banner, then a refresh.
export default function App() {
  const [state, setState] = useState<AppState | null>(null);
  const [activeTab, setActiveTab] = useState<TabKey>("dashboard");
  const [busyLabel, setBusyLabel] = useState<string | null>(null);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [settingsDraft, setSettingsDraft] = useState<SettingsDraft>(defaultSettingsDraft);
  const [serverName, setServerName] = useState("");
  const [benchmarkResult, setBenchmarkResult] = useState<BenchmarkResult | null>(null);
  const [slots, setSlots] = useState<number | null>(null);
  const [enrollmentOpen, setEnrollmentOpen] = useState(false);
  const [workerStats, setWorkerStats] = useState<WorkerStats | null>(null);
  const [workerHistory, setWorkerHistory] = useState<WorkerHistoryEntry[]>([]);
  // Why the last refresh of its own (at start, "Refresh", "Try again")
  // failed: shown in the loading box before the first snapshot, in the
  // banner after it.
  const [loadError, setLoadError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    const snapshot = await api.getAppState();
    startTransition(() => {
      setLoadError(null);
      setState(snapshot);
      setSettingsDraft(draftFromConfig(snapshot.config));
      setServerName(rendererNameFromConfig(snapshot.config));
      setBenchmarkResult(snapshot.runtime.lastBenchmark ?? null);
    });
    if (snapshot.runtime.isAuthenticated) {
      // Either worker call may fail (expired sign-in, service away) without
      // failing the refresh or reaching the banner.
      const [stats, history] = await Promise.allSettled([api.getWorkerStats(), api.getWorkerHistory()]);
      startTransition(() => {
        if (stats.status === "fulfilled") {
          setWorkerStats(stats.value);
          setSlots(stats.value.slotsAvailable);
        } else {
          setWorkerStats(null);
        }
        setWorkerHistory(history.status === "fulfilled" ? history.value : []);
        if (stats.status === "rejected" && history.status === "rejected") setEnrollmentOpen(false);
      });
    } else {
      startTransition(() => {
        setWorkerStats(null);
        setWorkerHistory([]);
        setEnrollmentOpen(false);
      });
    }
  }, []);

  const runAction = useCallback(
    async (label: string, action: () => Promise<unknown>) => {
      setBusyLabel(label);
      setErrorText(null);
      try {
        await action();
        await refresh();
      } catch (failure) {
        setErrorText(failureText(failure));
      } finally {
        setBusyLabel(null);
      }
    },
    [refresh],
  );

  const reload = useCallback(() => {
    setLoadError(null);
    refresh().catch((failure) => setLoadError(failureText(failure)));
  }, [refresh]);

  useEffect(() => {
    let removed = false;
    const subscriptions: UnlistenFn[] = [];
    reload();
    api
      .onAppState((snapshot) =>
        startTransition(() => {
          setLoadError(null);
          setState(snapshot);
        }),
      )
      .then((unlisten) => {
        // Registered after the page let go of this component: release at once.
        if (removed) void unlisten().catch(() => {});
        else subscriptions.push(unlisten);
      })
      .catch(() => {});
    return () => {
      removed = true;
      for (const unlisten of subscriptions) void unlisten().catch(() => {});
    };
  }, [reload]);

  // The flows test the values as they were when the user clicked; snapshots
  // pushed meanwhile do not change what they decide.
  const isRegistered = () => state?.config.isServer === true || workerStats?.registered === true;

  const runBenchmarkFlow = () =>
    runAction("Running benchmark", async () => {
      const firstCount = await api.getServerSlots();
      setSlots(firstCount);
      if (firstCount <= 0 && !isRegistered()) throw new Error(NO_SLOTS);
      const result = await api.runBenchmark();
      setBenchmarkResult(result);
      const secondCount = await api.getServerSlots();
      setSlots(secondCount);
      const stats = await api.getWorkerStats();
      setWorkerStats(stats);
      setEnrollmentOpen(
        !stats.registered && state?.config.isServer !== true && secondCount > 0 && isBenchmarkEligible(result),
      );
    });

  const loadWorker = async () => {
    const [stats, history] = await Promise.all([api.getWorkerStats(), api.getWorkerHistory()]);
    setWorkerStats(stats);
    setWorkerHistory(history);
    setSlots(stats.slotsAvailable);
  };

  const addRendererFlow = () =>
    runAction("Adding renderer", async () => {
      const stats = await api.getWorkerStats();
      setWorkerStats(stats);
      if (stats.registered || state?.config.isServer === true) {
        setEnrollmentOpen(false);
        await api.connectWorker();
        await loadWorker();
        return;
      }
      const name = serverName.trim();
      if (name === "") throw new Error("Renderer name is required.");
      const count = await api.getServerSlots();
      setSlots(count);
      // A registered PC returned above, so no free slot means no registration.
      if (count <= 0) throw new Error(NO_SLOTS);
      await api.registerServer(name);
      setEnrollmentOpen(false);
      try {
        await api.connectWorker();
      } catch (failure) {
        // Registered but not connected: show the registration before the error.
        await refresh();
        throw failure;
      }
      await loadWorker();
    });

  const saveSettings = () => runAction("Saving settings", () => api.saveSettings(saveInputFromDraft(settingsDraft)));

  // The pickers change only the draft: no refresh, nothing saved.
  const pick = async (label: string, command: () => Promise<string | null>, apply: (path: string) => void) => {
    setBusyLabel(label);
    setErrorText(null);
    try {
      const path = await command();
      if (path) apply(path);
    } catch (failure) {
      setErrorText(failureText(failure));
    } finally {
      setBusyLabel(null);
    }
  };
  const pickRendererPath = () =>
    pick("Selecting renderer binary", api.selectRendererPath, (path) =>
      setSettingsDraft((draft) => ({ ...draft, rendererOverridePath: path })),
    );
  const pickOsuStableRoot = () =>
    pick("Selecting osu!stable root", api.selectOsuStablePath, (path) =>
      setSettingsDraft((draft) => ({ ...draft, autoRenderer: { ...draft.autoRenderer, osuStablePathOverride: path } })),
    );

  const startWatcher = () => runAction("Starting watcher", api.startWatcher);
  const stopWatcher = () => runAction("Stopping watcher", api.stopWatcher);
  const active = TABS.find((tab) => tab.key === activeTab) ?? TABS[0];

  const renderTab = (snapshot: AppState) => {
    switch (activeTab) {
      case "dashboard":
        return (
          <DashboardTab
            state={snapshot}
            lastBenchmark={benchmarkResult}
            onStart={startWatcher}
            onStop={stopWatcher}
            onBenchmark={runBenchmarkFlow}
          />
        );
      case "auto":
        return (
          <AutoRendererTab
            state={snapshot}
            draft={settingsDraft}
            setDraft={setSettingsDraft}
            onSave={saveSettings}
            onStart={startWatcher}
            onStop={stopWatcher}
          />
        );
      case "server":
        return (
          <ServerWorkerTab
            state={snapshot}
            serverName={serverName}
            setServerName={setServerName}
            slots={slots}
            lastBenchmark={benchmarkResult}
            workerStats={workerStats}
            onLoadSlots={() => runAction("Checking slots", async () => setSlots(await api.getServerSlots()))}
            onBenchmark={runBenchmarkFlow}
            onConnect={() => runAction("Connecting worker", api.connectWorker)}
            onDisconnect={() => runAction("Disconnecting worker", api.disconnectWorker)}
            onRemove={() => runAction("Removing server", api.removeServer)}
          />
        );
      case "history":
        return <HistoryTab entries={snapshot.history} workerHistory={workerHistory} workerStats={workerStats} />;
      case "settings":
        return (
          <SettingsTab
            state={snapshot}
            draft={settingsDraft}
            setDraft={setSettingsDraft}
            onSave={saveSettings}
            onEnsureRenderer={() => runAction("Preparing renderer", api.ensureRenderer)}
            onSelectRendererPath={pickRendererPath}
            onSelectOsuStableRoot={pickOsuStableRoot}
          />
        );
      case "logs":
        return <LogsTab logs={snapshot.logs} onOpen={() => runAction("Opening logs", api.openLogsDir)} />;
    }
  };

  return (
    <main className="app-shell">
      <aside className="sidebar">
        <div className="brand-block">
          <img src="/logo-lg.png" alt="Ravo" className="brand-logo" />
          <div>
            <p className="eyebrow">desktop client</p>
            <h1>Ravo</h1>
          </div>
        </div>
        <nav className="nav-list" aria-label="Ravo sections">
          {TABS.map(({ key, label, icon: Icon }) => (
            <button
              key={key}
              type="button"
              className={key === activeTab ? "nav-item active" : "nav-item"}
              aria-current={key === activeTab ? "page" : undefined}
              onClick={() => setActiveTab(key)}
            >
              <Icon size={18} aria-hidden="true" />
              <span>{label}</span>
            </button>
          ))}
        </nav>
        <div className="sidebar-footer">
          <AccountDock
            authenticated={state?.runtime.isAuthenticated === true}
            username={state?.config.username ?? ""}
            avatarUrl={state?.config.userAvatarUrl ?? ""}
            onLogin={() => runAction("Opening login", api.login)}
            onLogout={() => runAction("Logging out", api.logout)}
          />
        </div>
      </aside>
      <section className="workspace">
        <header className="topbar">
          <div>
            <p className="eyebrow">control plane</p>
            <h2>{active.label}</h2>
          </div>
          <div className="topbar-actions">
            {/* Always present, so that assistive technology announces each new label. */}
            <span className="visually-hidden" role="status">
              {busyLabel ?? ""}
            </span>
            {busyLabel && (
              <span className="busy-chip">
                <LoaderCircle size={15} className="spin" aria-hidden="true" />
                {busyLabel}
              </span>
            )}
            <button type="button" className="ghost-button" onClick={reload}>
              Refresh
            </button>
          </div>
        </header>
        {(errorText ?? (state ? loadError : null)) && (
          <div className="error-banner" role="alert">
            {errorText ?? loadError}
          </div>
        )}
        {state ? (
          // Keyed by the tab: a new tab enters with the style sheet's
          // animation, a pushed snapshot redraws in place.
          <div key={activeTab} className="tab-view">
            {renderTab(state)}
          </div>
        ) : loadError ? (
          <div className="loading-state failed" role="alert">
            <CircleAlert aria-hidden="true" />
            <div className="loading-failure">
              <b>Ravo Desktop Client could not load its state</b>
              <p>{loadError}</p>
            </div>
            <button type="button" className="secondary-button" onClick={reload}>
              <RotateCw size={16} aria-hidden="true" />
              Try again
            </button>
          </div>
        ) : (
          <div className="loading-state">
            <LoaderCircle className="spin" aria-hidden="true" />
            Loading Ravo Desktop Client
          </div>
        )}
      </section>
      {enrollmentOpen && benchmarkResult && (
        <EnrollmentDialog
          benchmark={benchmarkResult}
          serverName={serverName}
          setServerName={setServerName}
          slots={slots ?? 0}
          busy={busyLabel === "Adding renderer"}
          onCancel={() => setEnrollmentOpen(false)}
          onConfirm={addRendererFlow}
        />
      )}
    </main>
  );
}
