// The part of the reporting library the page uses, loaded as a chunk of its
// own after the first paint (errorReporting.ts), with the scrubber every
// report goes through. Naming the calls here keeps the rest of the library
// out of the page.
import { scrubEvent } from "./scrubSecrets";

export { captureException, captureMessage, init } from "@sentry/browser";

// The before-send hook: the event with every text scrubbed.
export function scrubBeforeSend<T>(event: T): T {
  return scrubEvent(event);
}
