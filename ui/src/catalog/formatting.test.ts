import { describe, expect, it } from "vitest";
import { formatSize, releaseNotesText, secondsSince, uptimeText } from "./formatting";
import { progressView } from "./progress";

describe("formatSize", () => {
  it.each([
    [0, "1 KB"],
    [100, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [12.3 * 1_048_576, "12.3 MB"],
    [80 * 1_048_576, "80.0 MB"],
  ])("%d bytes reads %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("uptimeText", () => {
  it.each([
    [0, "00:00"],
    [59, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36_061, "10:01:01"],
    [86_399, "23:59:59"],
    [86_400, "1d 00h"],
    [90_061, "1d 01h"],
    [-5, "00:00"],
  ])("%d s reads %s", (s, text) => expect(uptimeText(s)).toBe(text));

  it.each([
    ["2026-12-17T05:00:00Z", Date.parse("2026-12-17T05:01:30Z"), 90],
    ["2026-12-17T05:00:00Z", Date.parse("2026-12-17T04:59:00Z"), 0],
    ["not a time", Date.parse("2026-12-17T05:00:00Z"), 0],
  ])("since %s", (start, now, s) => expect(secondsSince(start, now)).toBe(s));
});

describe("releaseNotesText", () => {
  it.each([
    [null, null],
    ["", null],
    ["**Full Changelog**: https://x/compare/a...b", null],
    ["  Correções\n\n**Full Changelog**: x\n", "Correções"],
    ["- a\n- b", "- a\n- b"],
    ["<b>negrito</b>", "<b>negrito</b>"],
  ])("%j gives %j", (notes, text) => expect(releaseNotesText(notes)).toBe(text));
});

describe("progressView", () => {
  const p = (downloaded: number, total: number | null) => ({ platform: "vexlo-edge", downloaded, total });
  it.each([
    ["inactive", p(10, 100), false, true, null],
    ["no payload, not preparing", null, true, false, null],
    ["no payload, preparing", null, true, true, { percent: null, finishing: false, caption: "Preparando…" }],
    [
      "known total",
      p(12.3 * 1_048_576, 80 * 1_048_576),
      true,
      true,
      { percent: 15, finishing: false, caption: "12.3 MB de 80.0 MB · 15%" },
    ],
    ["unknown total", p(3.4 * 1_048_576, null), true, true, { percent: null, finishing: false, caption: "3.4 MB" }],
    ["zero total", p(0, 0), true, true, { percent: null, finishing: false, caption: "1 KB" }],
    ["99.4 %", p(994, 1000), true, true, { percent: 99, finishing: false, caption: "1 KB de 1 KB · 99%" }],
    ["99.5 % finishes", p(995, 1000), true, true, { percent: 100, finishing: true, caption: "Concluindo…" }],
    ["more than the total", p(2000, 1000), true, true, { percent: 100, finishing: true, caption: "Concluindo…" }],
  ])("%s", (_name, payload, active, preparing, view) => expect(progressView(payload, active, preparing)).toEqual(view));
});
