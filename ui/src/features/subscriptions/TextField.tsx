import type { InputHTMLAttributes } from "react";

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
  error?: string | null;
}

/** The id a field takes from its label: lower case, each run of blanks a "-". */
export function fieldId(label: string): string {
  return label.toLowerCase().replace(/\s+/g, "-");
}

/** A labelled one-line input with an optional error line under it. */
export function TextField({ label, error, id, className = "", ...rest }: TextFieldProps) {
  const inputId = id ?? (label ? fieldId(label) : undefined);
  return (
    <div className="flex flex-col gap-1">
      {label && (
        <label htmlFor={inputId} className="text-sm text-fg-1">
          {label}
        </label>
      )}
      <input
        id={inputId}
        aria-invalid={error ? true : undefined}
        className={
          "rounded-2 border bg-surface px-3 py-1.5 text-sm text-fg placeholder:text-fg-3 " +
          "focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary " +
          (error ? "border-danger " : "border-line ") +
          className
        }
        {...rest}
      />
      {error && <span className="text-xs text-danger">{error}</span>}
    </div>
  );
}
