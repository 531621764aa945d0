import { render, screen } from "@testing-library/react";
import { Suspense } from "react";
import { describe, expect, it, vi } from "vitest";
import { lazyPart, preloadLazyParts } from "./lazyParts";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("lazyPart", () => {
  // Order matters: the preload, once started, stays on for the page's life.
  it("is fetched when first drawn, the fallback showing meanwhile, while no preload ran", async () => {
    const load = vi.fn(async () => () => <p>primeira</p>);
    const Part = lazyPart(load);
    await settle();
    expect(load).not.toHaveBeenCalled();
    render(
      <Suspense fallback={<p>esperando</p>}>
        <Part />
      </Suspense>,
    );
    expect(screen.getByText("esperando")).toBeInTheDocument();
    expect(await screen.findByText("primeira")).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("once preloaded, is drawn at its first render; a part named later is fetched at once", async () => {
    const Part = lazyPart(async () => () => <p>segunda</p>);
    preloadLazyParts();
    await settle();
    render(
      <Suspense fallback={<p>esperando</p>}>
        <Part />
      </Suspense>,
    );
    expect(screen.getByText("segunda")).toBeInTheDocument();
    expect(screen.queryByText("esperando")).not.toBeInTheDocument();

    const later = vi.fn(async () => () => <p>terceira</p>);
    lazyPart(later);
    expect(later).toHaveBeenCalledTimes(1);
  });
});
