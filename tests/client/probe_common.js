// Put in front of each probe (inbox_probe.js, imap_probe.js) by the test scripts: the steps both
// take in Thunderbird's chrome context. The new secret key goes into Thunderbird's own key ring,
// and messages are read by its MIME reader and decrypted by its own OpenPGP code.
const { MailServices } = ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs");
const { MsgHdrToMimeMessage } = ChromeUtils.importESModule(
  "resource:///modules/gloda/MimeMessage.sys.mjs");
const { BondOpenPGP } = ChromeUtils.importESModule("chrome://openpgp/content/BondOpenPGP.sys.mjs");
const { RNP } = ChromeUtils.importESModule("chrome://openpgp/content/modules/RNP.sys.mjs");
const { EnigmailDecryption } = ChromeUtils.importESModule(
  "chrome://openpgp/content/modules/decryption.sys.mjs");
const { EnigmailKeyRing } = ChromeUtils.importESModule(
  "chrome://openpgp/content/modules/keyRing.sys.mjs");
const { NetUtil } = ChromeUtils.importESModule("resource://gre/modules/NetUtil.sys.mjs");
const { FileUtils } = ChromeUtils.importESModule("resource://gre/modules/FileUtils.sys.mjs");

// Imports an armoured secret key as "Import Secret Key" does; returns the fingerprints of the
// secret keys the ring then holds.
async function importSecretKey(armour) {
  await BondOpenPGP.init();
  const imported = await RNP.importSecKeyBlockImpl(null, null, false, armour);
  if (!imported || imported.exitCode) {
    throw new Error("secret key import failed: " + JSON.stringify(imported));
  }
  EnigmailKeyRing.updateKeys(imported.importedKeys);
  EnigmailKeyRing.clearCache();
  return (await RNP.getSecretKeys()).map(k => k.fpr);
}

// An nsIUrlListener as a promise: resolves when the URL ran successfully.
function urlDone(what, start) {
  return new Promise((resolve, reject) => {
    const listener = {
      QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
      OnStartRunningUrl() {},
      OnStopRunningUrl(url, status) {
        if (Components.isSuccessCode(status)) {
          resolve();
        } else {
          reject(new Error(`${what} failed: 0x${(status >>> 0).toString(16)}`));
        }
      },
    };
    try {
      start(listener);
    } catch (e) {
      reject(e);
    }
  });
}

function mimeOf(hdr) {
  return new Promise((resolve, reject) => {
    try {
      MsgHdrToMimeMessage(hdr, null, (h, mime) => resolve(mime), false,
                          { examineEncryptedParts: true, saneBodySize: false });
    } catch (e) {
      reject(e);
    }
  });
}

function readUrl(url) {
  return new Promise((resolve, reject) => {
    const channel = NetUtil.newChannel({ uri: url, loadUsingSystemPrincipal: true });
    NetUtil.asyncFetch(channel, (stream, status) => {
      if (!Components.isSuccessCode(status)) {
        reject(new Error(`reading ${url} failed: 0x${(status >>> 0).toString(16)}`));
        return;
      }
      resolve(NetUtil.readInputStreamToString(stream, stream.available()));
    });
  });
}

// Inline armour: the path of the message reader (EnigmailDecryption.decryptMessage).
async function decryptInline(text) {
  const o = () => ({});
  const exitCode = {}, status = {}, errorMsg = {};
  const plain = await EnigmailDecryption.decryptMessage(
    null, 0, text, null, o(), exitCode, status, o(), o(), o(), errorMsg, o(), o());
  return { plain, exitCode: exitCode.value, error: errorMsg.value || "" };
}

function walk(part, out) {
  out.push({
    partName: part.partName || "",
    contentType: part.contentType || "",
    body: typeof part.body == "string" ? part.body : null,
  });
  for (const p of part.parts || []) {
    walk(p, out);
  }
  return out;
}

// A message as the MIME reader sees it (PGP/MIME decrypted), each inline armour of its parts
// decrypted. A quoted "> -----BEGIN ..." in a reply is no armour.
async function readMessage(hdr) {
  const mime = await mimeOf(hdr);
  const entry = { messageId: hdr.messageId, parts: walk(mime, []), attachments: [], inline: [] };
  for (const part of entry.parts) {
    if (part.body && /^-----BEGIN PGP MESSAGE-----/m.test(part.body)) {
      entry.inline.push(await decryptInline(part.body));
    }
  }
  return { mime, entry };
}
