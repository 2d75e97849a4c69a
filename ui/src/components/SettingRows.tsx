import { useId, type ReactNode } from "react";

import { FieldLabelContext } from "./OptionPicker";

/** A titled group of settings: a section label over a card of rows. */
export function SectionCard({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-4">
      <h2 className="section-label mb-0">{title}</h2>
      <div className="flex flex-col gap-4 rounded-2 border border-line bg-surface p-4 shadow-1">{children}</div>
    </section>
  );
}

/** One labelled row with its control on the right; a picker in it is named by the label. */
export function SettingRow({ label, children }: { label: string; children?: ReactNode }) {
  const labelId = useId();
  return (
    <div className="flex items-center justify-between gap-4">
      <span id={labelId} className="text-sm text-fg">
        {label}
      </span>
      <FieldLabelContext.Provider value={labelId}>{children}</FieldLabelContext.Provider>
    </div>
  );
}

export interface ToggleRowProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

/** A labelled on/off switch that shows exactly what `checked` says. */
export function ToggleRow({ label, checked, onChange }: ToggleRowProps) {
  return (
    <SettingRow label={label}>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        className={checked ? "tgl on" : "tgl"}
        onClick={() => onChange(!checked)}
      >
        <span className="tgl-dot" />
      </button>
    </SettingRow>
  );
}
