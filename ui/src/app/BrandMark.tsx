/** The 18 px brand mark: a double chevron pointing down, in three greens. */
export function BrandMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      <rect x="1" y="1" width="16" height="16" rx="4" fill="oklch(0.55 0.18 150)" />
      <path d="M5 5.5 9 9l4-3.5" fill="none" stroke="oklch(0.95 0.12 150)" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
      <path d="M5 9.5 9 13l4-3.5" fill="none" stroke="oklch(0.82 0.17 150)" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
