// The text of a failure as the page shows and logs it: an Error's message, or
// the rejected value itself (backend commands reject with their error text).
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return String(error);
  } catch {
    return "erro desconhecido";
  }
}
