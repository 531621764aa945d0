import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { OnlineDot } from "../../components/OnlineDot";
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

// For each dot, whether its halo shows.
const halos = (container: HTMLElement) =>
  [...container.querySelectorAll(":scope > span[aria-hidden]")].map((dot) => dot.querySelector("[data-halo]") !== null);

const clockTimers = ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] as const;

describe("OnlineDot", () => {
  afterEach(() => {
    setVisibility("visible");
    vi.useRealTimers();
  });

  it("pings every other second, every dot in step whenever it was shown, half a second after the counters", () => {
    vi.useFakeTimers({ now: Date.parse("2026-01-01T10:00:00Z"), toFake: [...clockTimers, "Date"] });
    const { container, rerender } = render(
      <>
        <OnlineDot online />
        <UptimeCounter startedAt="2026-01-01T09:59:00Z" />
      </>,
    );
    act(() => vi.advanceTimersByTime(700));
    rerender(
      <>
        <OnlineDot online />
        <UptimeCounter startedAt="2026-01-01T09:59:00Z" />
        <OnlineDot online />
        <OnlineDot online={false} />
      </>,
    );
    expect(vi.getTimerCount()).toBe(1);

    let counter = screen.getByText(/^01:0/).textContent;
    let lit = halos(container);
    const changes: string[] = [];
    for (let step = 0; step < 16; step += 1) {
      act(() => vi.advanceTimersByTime(250));
      const nowLit = halos(container);
      const nowCounter = screen.getByText(/^01:0/).textContent;
      expect(nowLit[0]).toBe(nowLit[1]);
      expect(nowLit[2]).toBe(false);
      const moved = [nowCounter !== counter && "counter", nowLit[0] !== lit[0] && "halo"].filter(Boolean).join("+");
      if (moved) changes.push(moved);
      lit = nowLit;
      counter = nowCounter;
    }
    // Two redraws a second for all of them: the counters together, then the halos (on one second, off the next) together.
    expect(changes).toEqual(["counter", "halo", "counter", "halo", "counter", "halo", "counter", "halo"]);
    expect(counter).toBe("01:04");

    // Hidden between a tick and its halos: no timer left at all.
    act(() => vi.advanceTimersByTime(300));
    expect(vi.getTimerCount()).toBe(2);
    act(() => setVisibility("hidden"));
    expect(vi.getTimerCount()).toBe(0);
  });

  it("drops its halo when its app stops", () => {
    vi.useFakeTimers({ toFake: [...clockTimers] });
    const { container, rerender } = render(<OnlineDot online />);
    for (let step = 0; step < 4 && !halos(container)[0]; step += 1) act(() => vi.advanceTimersByTime(500));
    expect(halos(container)).toEqual([true]);
    rerender(<OnlineDot online={false} />);
    act(() => vi.advanceTimersByTime(2000));
    expect(halos(container)).toEqual([false]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
