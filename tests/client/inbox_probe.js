// Runs in Thunderbird's chrome context (through marionette.py) and reports what Thunderbird
// itself makes of the Local Folders: the folders it lists, the messages of Inbox as its
// database has them (first parse and again after the index is rebuilt), the message
// structure its MIME reader sees and what its own OpenPGP code decrypts.
// args: [armoured secret key, folder for decrypted attachments]
const [secretKey, outDir] = args;

const report = {};

// --- Key: the new secret key into Thunderbird's own key ring (RNP).
report.secretKeys = await importSecretKey(secretKey);

// --- Folders
const root = MailServices.accounts.localFoldersServer.rootFolder;
report.folders = root.descendants.map(f => f.filePath.leafName);
const inbox = root.getChildNamed("Inbox").QueryInterface(Ci.nsIMsgLocalMailFolder);

function parse() {
  return new Promise((resolve, reject) => {
    const listener = {
      QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
      OnStartRunningUrl() {},
      OnStopRunningUrl(url, status) {
        if (Components.isSuccessCode(status)) {
          resolve();
        } else {
          reject(new Error("parsing Inbox failed: 0x" + (status >>> 0).toString(16)));
        }
      },
    };
    try {
      inbox.getDatabaseWithReparse(listener, null);
      // A valid index answers at once, without calling the listener.
      resolve();
    } catch (e) {
      if (e.result != Cr.NS_ERROR_NOT_INITIALIZED) {
        reject(e);
      }
    }
  });
}

function headers() {
  const folder = inbox.QueryInterface(Ci.nsIMsgFolder);
  return [...folder.msgDatabase.enumerateMessages()].map(h => ({
    subject: h.mime2DecodedSubject,
    messageId: h.messageId,
    flags: h.flags,
    keywords: h.getStringProperty("keywords"),
    hdr: h,
  }));
}

await parse();
const first = headers();
// Rebuild the index as "Repair Folder" does: drop the summary and parse the mail file again.
inbox.msgDatabase.summaryValid = false;
inbox.closeAndBackupFolderDB("");
await parse();
const rebuilt = headers();
const strip = list => list.map(({ hdr, ...rest }) => rest);
report.first = strip(first);
report.rebuilt = strip(rebuilt);

// --- Messages through Thunderbird's MIME reader, PGP/MIME decrypted by its OpenPGP code.
report.messages = [];
let n = 0;
for (const { hdr } of rebuilt) {
  const { mime, entry } = await readMessage(hdr);
  for (const att of mime.allAttachments) {
    const a = { name: att.name, contentType: att.contentType, size: att.size };
    if (/\.(asc|pgp|gpg)$/i.test(att.name) || /pgp-encrypted/.test(att.contentType)) {
      // Opening an encrypted attachment: EnigmailDecryption.decryptAttachment writes the plaintext.
      const bytes = await readUrl(att.url);
      const outFile = new FileUtils.File(PathUtils.join(outDir, `att-${n++}.out`));
      const exitCode = {}, status = {}, errorMsg = {};
      const ok = await EnigmailDecryption.decryptAttachment(
        null, outFile, att.name, bytes, exitCode, status, errorMsg);
      Object.assign(a, { ok, outFile: outFile.path, exitCode: exitCode.value,
                         error: errorMsg.value || "" });
    } else {
      a.bytes = await readUrl(att.url);
    }
    entry.attachments.push(a);
  }
  report.messages.push(entry);
}
return report;
