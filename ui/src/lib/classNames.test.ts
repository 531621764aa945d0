import { describe, expect, it } from "vitest";
import { buttonVariants } from "../components/Button";
import { classNames } from "./classNames";

describe("classNames", () => {
  it.each([
    { parts: ["a", "", false, null, undefined, "b"], want: "a b" },
    { parts: [["a", ["b"]], { c: true, d: false }], want: "a b c" },
    { parts: ["px-2 text-sm", "px-4"], want: "text-sm px-4" },
    { parts: ["text-cream", "text-danger"], want: "text-danger" },
    { parts: ["text-sm text-cream", "text-lg"], want: "text-cream text-lg" },
    { parts: ["bg-copper", "bg-raised-2/70"], want: "bg-raised-2/70" },
  ])("$parts -> $want", ({ parts, want }) => {
    expect(classNames(...parts)).toBe(want);
  });
});

describe("buttonVariants", () => {
  it.each([
    { look: {}, has: ["bg-copper", "h-10", "px-4", "text-sm"], lacks: ["w-full"] },
    { look: { variant: "ghost" as const, size: "sm" as const }, has: ["text-cream-dim", "h-8", "text-[13px]"], lacks: ["bg-copper"] },
    {
      look: { variant: "danger" as const, size: "icon" as const, fullWidth: true },
      has: ["text-danger", "size-8", "shrink-0", "w-full"],
      lacks: ["h-10"],
    },
  ])("$look", ({ look, has, lacks }) => {
    const classes = buttonVariants(look).split(" ");
    for (const c of has) expect(classes).toContain(c);
    for (const c of lacks) expect(classes).not.toContain(c);
  });
});
