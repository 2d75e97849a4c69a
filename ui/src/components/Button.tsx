import type { ComponentPropsWithRef, MouseEvent, MouseEventHandler } from "react";

export type ButtonVariant = "primary" | "secondary" | "danger";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ComponentPropsWithRef<"button"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /**
   * Shown and announced as unavailable and ignores presses, but keeps focus:
   * for a button that is unavailable only while its own action runs.
   */
  inactive?: boolean;
}

const BASE =
  "inline-flex items-center justify-center rounded-2 font-medium transition-colors " +
  "focus:outline-none focus:ring-2 focus:ring-offset-2 disabled:cursor-not-allowed disabled:opacity-50 " +
  "aria-disabled:cursor-not-allowed aria-disabled:opacity-50";

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-primary text-primary-ink focus:ring-primary",
  secondary: "bg-surface-2 text-fg hover:bg-surface-hover focus:ring-line",
  danger: "bg-danger text-white focus:ring-danger",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "px-2.5 py-1 text-xs",
  md: "px-4 py-2 text-sm",
  lg: "px-6 py-3 text-base",
};

/** The shared button of dialogs and lists; other inputs go to the element unchanged. */
export function Button({ variant = "primary", size = "md", className = "", type = "button", inactive = false, ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      className={`${BASE} ${VARIANTS[variant]} ${SIZES[size]} ${className}`.trim()}
      {...rest}
      {...inactiveProps(inactive, rest.onClick)}
    />
  );
}

/**
 * The attributes of a button that is unavailable but keeps focus: a disabled
 * button loses focus, and with it the keyboard user's place.
 */
export function inactiveProps(inactive: boolean, onClick?: MouseEventHandler<HTMLButtonElement>) {
  return {
    "aria-disabled": inactive || undefined,
    onClick: (event: MouseEvent<HTMLButtonElement>) => {
      // A press on an inactive submit button must not send its form either.
      if (inactive) event.preventDefault();
      else onClick?.(event);
    },
  };
}
