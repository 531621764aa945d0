// Minisign keys and signatures made with node:crypto, in the exact text forms
// the launcher's verifier reads: a public key line of base64("Ed" + key id +
// 32-byte key), and a four-line signature file whose signature is Ed25519 over
// the BLAKE2b-512 digest of the bytes ("ED", prehashed), followed by a trusted
// comment and the global signature over (signature + trusted comment).
import crypto from "node:crypto";

/**
 * @typedef {object} MinisignKey
 * @property {string} keyIdHex       key id as minisign prints it (16 upper-case hex digits, little-endian)
 * @property {string} publicKey      the 56-character base64 key line
 * @property {string} publicKeyFile  the two-line public-key file text
 * @property {string} publicKeyFileBase64  base64 of the whole public-key file (the update key's form)
 * @property {(bytes: Buffer | string, trustedComment?: string) => string} sign  the signature file text
 */

/** @returns {MinisignKey} */
export function makeMinisignKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const jwk = publicKey.export({ format: "jwk" });
  const raw = Buffer.from(/** @type {string} */ (jwk.x), "base64url");
  const keyId = crypto.randomBytes(8);
  const keyIdHex = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
  const keyLine = Buffer.concat([Buffer.from("Ed"), keyId, raw]).toString("base64");
  const publicKeyFile = `untrusted comment: minisign public key ${keyIdHex}\n${keyLine}\n`;

  /** @param {Buffer | string} bytes @param {string} [trustedComment] */
  function sign(bytes, trustedComment) {
    const comment = trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}\tfile:artifact\thashed`;
    const digest = crypto.createHash("blake2b512").update(bytes).digest();
    const sig = crypto.sign(null, digest, privateKey);
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(comment, "utf8")]), privateKey);
    const sigLine = Buffer.concat([Buffer.from("ED"), keyId, sig]).toString("base64");
    return `untrusted comment: signature from minisign secret key\n${sigLine}\ntrusted comment: ${comment}\n${global.toString("base64")}\n`;
  }

  return {
    keyIdHex,
    publicKey: keyLine,
    publicKeyFile,
    publicKeyFileBase64: Buffer.from(publicKeyFile).toString("base64"),
    sign,
  };
}
