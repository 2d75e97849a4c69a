import { forwardRef, useId, type InputHTMLAttributes } from "react";

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
  error?: string | null;
}

/** The id a field takes from its label: lower case, each run of blanks a "-". */
export function fieldId(label: string): string {
  return label.toLowerCase().replace(/\s+/g, "-");
}

/** A labelled one-line input with an optional error line under it, which describes the input. */
export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField(
  { label, error, id, className = "", "aria-describedby": describedBy, "aria-invalid": invalid, ...rest },
  ref,
) {
  const inputId = id ?? (label ? fieldId(label) : undefined);
  const errorId = useId();
  const description = [error ? errorId : null, describedBy].filter(Boolean).join(" ") || undefined;
  return (
    <div className="flex flex-col gap-1">
      {label && (
        <label htmlFor={inputId} className="text-sm text-fg-1">
          {label}
        </label>
      )}
      <input
        ref={ref}
        id={inputId}
        aria-invalid={error ? true : invalid}
        aria-describedby={description}
        className={
          "rounded-2 border bg-surface px-3 py-1.5 text-sm text-fg placeholder:text-fg-3 " +
          "focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary " +
          (error ? "border-danger " : "border-line ") +
          className
        }
        {...rest}
      />
      {error && (
        <span id={errorId} className="text-xs text-danger">
          {error}
        </span>
      )}
    </div>
  );
});
