import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { createQueryClient } from "../lib/queryClient";

// This module loads the page's settings: a test that points them at a local
// cloud imports it after doing so.

// Renders with a query cache of the page's own defaults.
export function renderWithQueries(ui: ReactElement, client: QueryClient = createQueryClient()) {
  return { client, ...render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>) };
}
