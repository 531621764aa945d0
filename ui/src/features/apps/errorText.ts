// Commands reject with a plain text and the cloud client with error objects;
// what the user reads is the message of an error object, else the value itself.
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}
