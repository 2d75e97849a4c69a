import type { ReactNode } from "react";

/** A bordered box, with a header row when a title is given. */
export function Card({
  title,
  className = "",
  children,
  ...data
}: { title?: string; className?: string; children?: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <div className={`rounded-2 border border-line bg-surface shadow-1 ${className}`.trim()} {...data}>
      {title && <div className="border-b border-line px-4 py-2 text-sm font-semibold">{title}</div>}
      <div className="px-4 py-3">{children}</div>
    </div>
  );
}
