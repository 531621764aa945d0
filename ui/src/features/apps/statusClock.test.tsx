import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UptimeCounter } from "./StatusParts";

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

describe("UptimeCounter", () => {
  afterEach(() => {
    setVisibility("visible");
    vi.useRealTimers();
  });

  it("counts every second on one timer shared by all counters, and runs none while the window is hidden", () => {
    vi.useFakeTimers({ now: Date.parse("2026-01-01T10:00:00Z"), toFake: ["setInterval", "clearInterval", "Date"] });
    const { unmount } = render(
      <>
        <UptimeCounter startedAt="2026-01-01T09:59:00Z" />
        <UptimeCounter startedAt="2026-01-01T09:00:00Z" />
      </>,
    );
    expect(screen.getByText("01:00")).toBeInTheDocument();
    expect(screen.getByText("1:00:00")).toBeInTheDocument();
    expect(vi.getTimerCount()).toBe(1);

    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText("01:01")).toBeInTheDocument();
    expect(screen.getByText("1:00:01")).toBeInTheDocument();

    act(() => setVisibility("hidden"));
    expect(vi.getTimerCount()).toBe(0);
    act(() => vi.advanceTimersByTime(5000));
    // Shown again: the right time at once, and the timer again.
    act(() => setVisibility("visible"));
    expect(screen.getByText("01:06")).toBeInTheDocument();
    expect(vi.getTimerCount()).toBe(1);

    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
