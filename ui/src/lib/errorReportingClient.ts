// The part of the reporting library the page uses, loaded as a chunk of its
// own after the first paint (errorReporting.ts). Naming the calls here keeps
// the rest of the library out of the page.
export { captureException, captureMessage, init } from "@sentry/browser";
