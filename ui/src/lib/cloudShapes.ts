// The shapes of the cloud's answers as the page reads them, checked where an
// answer enters the page: an answer of another shape becomes an error naming
// the cloud's path instead of a screen that throws while it draws. Fields the
// page does not read are not looked at.

type Check = (value: unknown) => boolean;

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);
const isText: Check = (value) => typeof value === "string";
const isTextOrNull: Check = (value) => value === null || typeof value === "string";
const optional =
  (check: Check): Check =>
  (value) =>
    value === undefined || check(value);

function fields(checks: Record<string, Check>): Check {
  return (value) => isObject(value) && Object.entries(checks).every(([key, check]) => check(value[key]));
}

const listOf =
  (check: Check): Check =>
  (value) =>
    Array.isArray(value) && value.every(check);

const catalogItem = fields({
  platform: isText,
  displayName: optional(isTextOrNull),
  delivery: isText,
  latestVersion: optional(isTextOrNull),
  releaseId: optional(isTextOrNull),
  notes: optional(isTextOrNull),
});

const catalogGroup = fields({
  branch: fields({ customerCompanyBranchId: isText, name: isText }),
  items: listOf(catalogItem),
});

export const isCatalog: Check = listOf(catalogGroup);

export const isDownloadInfo: Check = fields({
  version: isText,
  sizeBytes: (v) => typeof v === "number" && Number.isFinite(v) && v >= 0,
  url: isText,
  sha256: isText,
  signature: optional(isTextOrNull),
  installSteps: optional((v) => v === null || listOf(isObject)(v)),
});

export const isCloudUser: Check = fields({ email: optional(isTextOrNull), name: optional(isTextOrNull) });

export const isCodeRequestAnswer: Check = fields({ userAuthenticationId: isText });

export function isTokenPair(value: unknown): value is { accessToken: string; refreshToken: string } {
  return fields({ accessToken: isText, refreshToken: isText })(value);
}
