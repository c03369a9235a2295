// Small views shared by the shell and the tabs. None keeps a value or calls
// the back end.
import type { ReactNode } from "react";
import { LogIn, LogOut, UserRound, type LucideIcon } from "lucide-react";
import type { Tone } from "../types";

export function Card({ className = "", children }: { className?: string; children?: ReactNode }) {
  return <section className={`card ${className}`}>{children}</section>;
}

export function SectionTitle({ icon: Icon, title }: { icon: LucideIcon; title: string }) {
  return (
    <div className="section-title">
      <Icon size={18} aria-hidden="true" />
      <h3>{title}</h3>
    </div>
  );
}

export function Metric({
  icon: Icon,
  label,
  value,
  tone,
}: {
  icon: LucideIcon;
  label: string;
  value: string | number;
  tone: Tone;
}) {
  return (
    <div className="metric">
      <div className="metric-head">
        <span className="metric-icon" aria-hidden="true">
          <Icon size={16} aria-hidden="true" />
        </span>
        <span>{label}</span>
      </div>
      <b className={tone}>{value}</b>
    </div>
  );
}

export function StatusPill({ label, tone }: { label: string; tone: Tone }) {
  return <span className={`status-pill ${tone}`}>{label}</span>;
}

export function AccountDock({
  authenticated,
  username,
  avatarUrl,
  onLogin,
  onLogout,
}: {
  authenticated: boolean;
  username: string;
  avatarUrl: string;
  onLogin: () => void;
  onLogout: () => void;
}) {
  return (
    <section className={authenticated ? "account-dock authenticated" : "account-dock"} aria-label="Account">
      <div className="account-avatar" aria-hidden="true">
        {authenticated && avatarUrl ? (
          <img src={avatarUrl} alt="" referrerPolicy="no-referrer" />
        ) : (
          <UserRound size={20} aria-hidden="true" />
        )}
      </div>
      <div className="account-copy">
        <span>{authenticated ? "Account" : "Session"}</span>
        {/* The name may be cut with an ellipsis; its tooltip shows it whole. */}
        <b title={authenticated ? username || "Ravo user" : undefined}>
          {authenticated ? username || "Ravo user" : "Not logged in"}
        </b>
      </div>
      {authenticated ? (
        <button type="button" className="icon-button" aria-label="Log out" title="Log out" onClick={onLogout}>
          <LogOut size={17} aria-hidden="true" />
        </button>
      ) : (
        <button type="button" className="account-login-button" onClick={onLogin}>
          <LogIn size={16} aria-hidden="true" />
          Login
        </button>
      )}
    </section>
  );
}
