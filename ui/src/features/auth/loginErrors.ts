import { ApiError } from "../../lib/cloud";

export const loginErrorTexts: Record<string, string> = {
  CLOUD_INVALID_CREDENTIALS: "Código incorreto ou expirado.",
  CLOUD_RECORD_NOT_FOUND: "Não encontramos uma conta com esse contato.",
};

export const LOGIN_GENERIC_ERROR = "Não foi possível continuar. Tente de novo.";

// The error line's text: the cloud's known refusals by their code, else one
// generic text (network failures, backend errors, every other answer).
export function loginErrorText(error: unknown): string {
  if (error instanceof ApiError && Object.hasOwn(loginErrorTexts, error.message)) {
    return loginErrorTexts[error.message];
  }
  return LOGIN_GENERIC_ERROR;
}
