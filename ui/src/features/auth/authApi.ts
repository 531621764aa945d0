import { cloudRequest, cloudRoutes } from "../../lib/cloud";
import { isCloudUser, isCodeRequestAnswer, isTokenPair } from "../../lib/cloudShapes";
import { PRODUCT_NAME } from "../../lib/settings";
import type { Session } from "../../lib/commands";
import type { CloudUser } from "../../stores/auth";

export type LoginChannel = "email" | "whatsapp";

export function requestCode(type: LoginChannel, destination: string): Promise<{ userAuthenticationId: string }> {
  return cloudRequest(cloudRoutes.otpRequest, {
    method: "POST",
    body: { type, destination },
    anonymous: true,
    shape: isCodeRequestAnswer,
  });
}

export function verifyCode(userAuthenticationId: string, code: string, deviceName: string = PRODUCT_NAME): Promise<Session> {
  return cloudRequest(cloudRoutes.otpVerify, {
    method: "POST",
    body: { userAuthenticationId, code, deviceName },
    anonymous: true,
    shape: isTokenPair,
  });
}

export function fetchCurrentUser(): Promise<CloudUser> {
  return cloudRequest(cloudRoutes.me, { shape: isCloudUser });
}
