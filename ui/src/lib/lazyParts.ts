// Parts of the page that the first screen does not draw (the main screen, the
// dialogs, Android, the launcher's update, the console) live in chunks of
// their own, so the first screen loads and paints with a small script. Each
// is fetched when it is first drawn, or earlier: once the first screen has
// painted, `preloadLazyParts` fetches them all, so a later screen rarely waits.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

type Loader = () => Promise<unknown>;

const loaders: Loader[] = [];
let preloading = false;

function fetchQuietly(load: Loader) {
  // A failed fetch is tried again, and shown, when the part is drawn.
  void load().catch(() => undefined);
}

// A component from a chunk of its own. A part registered while the preload
// runs (one chunk naming another) is fetched at once too.
export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyExoticComponent<ComponentType<P>> {
  let loaded: ComponentType<P> | null = null;
  const fetch = () =>
    load().then((component) => {
      loaded = component;
      return component;
    });
  loaders.push(fetch);
  if (preloading) fetchQuietly(fetch);
  return lazy(() => {
    const ready = loaded;
    if (ready) {
      // Fetched already (the preload): a thenable that answers at once, so
      // the first drawing does not wait a turn with nothing in its place.
      const now = { then: (resolve: (module: { default: ComponentType<P> }) => void) => resolve({ default: ready }) };
      return now as unknown as Promise<{ default: ComponentType<P> }>;
    }
    return fetch().then((component) => ({ default: component }));
  });
}

// Fetches every part not drawn yet; called once the first screen has painted.
export function preloadLazyParts(): void {
  if (preloading) return;
  preloading = true;
  for (const load of loaders) fetchQuietly(load);
}
