import { startTransition, useCallback, useEffect, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { invoke, listen, type UnlistenFn } from "./bridge";
import type { AppState } from "./types";

// The root component: holds the state snapshot, loads it when the page
// starts and follows "app:state" afterwards.
export default function App() {
  const [state, setState] = useState<AppState | null>(null);

  const refresh = useCallback(async () => {
    const snapshot = await invoke<AppState>("get_app_state");
    startTransition(() => setState(snapshot));
  }, []);

  useEffect(() => {
    let removed = false;
    const subscriptions: UnlistenFn[] = [];
    refresh().catch(() => {
      // A failed start-up refresh is not shown; the page stays loading.
    });
    listen<AppState>("app:state", (event) => startTransition(() => setState(event.payload)))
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
  }, [refresh]);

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
      </aside>
      <section className="workspace">
        {state ? (
          <div className="tab-view" />
        ) : (
          <div className="loading-state">
            <LoaderCircle className="spin" aria-hidden="true" />
            Loading Ravo Desktop Client
          </div>
        )}
      </section>
    </main>
  );
}
