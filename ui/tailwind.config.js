/** Utility layer bound to the page's design tokens (src/styles/tokens.css). */
const token = (name) => `var(--app-${name})`;
const names = [
  "surface",
  "surface-2",
  "surface-hover",
  "line",
  "fg",
  "fg-1",
  "fg-2",
  "fg-3",
  "primary",
  "primary-soft",
  "primary-line",
  "primary-ink",
  "danger",
  "danger-soft",
  "warn",
  "blue",
];

/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: Object.fromEntries(names.map((name) => [name, token(name)])),
      borderRadius: { 1: "var(--r-1)", 2: "var(--r-2)", 3: "var(--r-3)" },
      boxShadow: { 1: "var(--shadow-1)", 2: "var(--shadow-2)" },
      fontFamily: { mono: "var(--font-mono)" },
    },
  },
  plugins: [],
};
