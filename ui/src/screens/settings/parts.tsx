// Small pieces shared by the Settings tabs.
import { useState, type ReactNode } from 'react';
import { useT } from '../../i18n';
import { Icon } from '../../shell/Icon';

// A folder path on one line, cut with an ellipsis; a click shows it whole.
export function PathDisplay({ path }: { path: string | null | undefined }) {
  const t = useT();
  const [expanded, setExpanded] = useState(false);
  if (!path) return <span className="settings-path">—</span>;
  return (
    <button
      type="button"
      className={expanded ? 'settings-path expanded' : 'settings-path'}
      title={expanded ? t('settings.path.collapse') : t('settings.path.expand')}
      onClick={() => setExpanded((shown) => !shown)}
    >
      {path}
    </button>
  );
}

export function Toggle({ on, onChange, label, disabled }: { on: boolean; onChange: (next: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? 'toggle-switch on' : 'toggle-switch'}
      disabled={disabled}
      onClick={() => onChange(!on)}
    />
  );
}

// A row with an icon and the state in words at the left and a switch at the right; the switch asks for the
// opposite value.
export function SwitchRow({
  on,
  onChange,
  iconOn,
  iconOff,
  label,
  textOn,
  textOff,
  disabled,
}: {
  on: boolean;
  onChange: (next: boolean) => void;
  iconOn: string;
  iconOff?: string;
  label: string;
  textOn?: string;
  textOff?: string;
  disabled?: boolean;
}) {
  const t = useT();
  return (
    <div className="headless-global-row">
      <span className="settings-switch-state">
        <Icon name={on ? iconOn : (iconOff ?? iconOn)} />
        {on ? (textOn ?? t('common.on')) : (textOff ?? t('common.off'))}
      </span>
      <Toggle on={on} onChange={onChange} label={label} disabled={disabled} />
    </div>
  );
}

export function Group({ label, hint, children }: { label: string; hint?: ReactNode; children?: ReactNode }) {
  return (
    <section className="settings-group">
      <h2 className="settings-group-label">{label}</h2>
      {hint && <p className="muted small settings-hint">{hint}</p>}
      {children}
    </section>
  );
}
