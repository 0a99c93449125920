// The administration site in headless Chromium: starts build/velmora-server on a fresh root folder
// on a port the system chooses ("ServerPort=0"; the program names it in the root folder's
// server.port), logs in, sees the state page, stays logged in while a second server on the same
// machine is used in the same browser, changes a setting, creates and deletes clouds beside
// databases of other kinds, sees a connected client on the users page, creates and downloads a
// certificate, logs out. Saves a screenshot of each page into <build>/screenshots. Arguments: the
// build folder, the Chromium program, playwright-core's index.mjs. Exit status 0 when every step held.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [build, chromiumPath, playwrightPath] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(playwrightPath).href);

const shots = path.join(build, "screenshots");
fs.mkdirSync(shots, { recursive: true });
const base = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-browser-"));
const root = path.join(base, "Velmora Server");
const profile = path.join(base, "chromium-profile");
fs.mkdirSync(profile);

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

function check(condition, what) {
  if (!condition) throw new Error("failed: " + what);
  console.log("ok: " + what);
}

// Starts the program on the root folder below dir; the process and its log.
function startServer(dir) {
  fs.mkdirSync(path.join(dir, "Velmora Server", "config"), { recursive: true });
  fs.writeFileSync(path.join(dir, "Velmora Server", "config", "pager.ini"), "ServerPort=0\r\n");
  const logFile = path.join(dir, "program.log");
  const log = fs.openSync(logFile, "w");
  const child = spawn(path.join(build, "velmora-server"), [], {
    env: { ...process.env, VELMORA_COMMON_APPDATA: dir },
    stdio: ["ignore", log, log],
  });
  return { child, logFile, dir };
}

// The site's address once the program listens.
async function siteOf(server) {
  // Generous: a start on a loaded machine can take long.
  const portFile = path.join(server.dir, "Velmora Server", "server.port");
  let port = 0;
  for (const end = Date.now() + 120000; Date.now() < end && server.child.exitCode === null; ) {
    if (fs.existsSync(portFile)) port = parseInt(fs.readFileSync(portFile, "utf8"), 10) || 0;
    if (port > 0) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  check(port > 0 && (await listening(port)), "the server listens on port " + port);
  return `http://127.0.0.1:${port}`;
}

const first = startServer(base);
// A second server on the same machine, as an administrator may run one beside the first.
const second = startServer(path.join(base, "second"));
let context;
let failed = false;
try {
  const site = await siteOf(first);
  const secondSite = await siteOf(second);

  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    acceptDownloads: true,
    timeout: 180000,
    viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  // Each step waits for its condition; a loaded machine may need much longer than the default.
  context.setDefaultTimeout(120000);
  // Nothing but our own servers may be asked for anything.
  const outside = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(site + "/") || url.startsWith(secondSite + "/")) return route.continue();
    outside.push(url);
    return route.abort();
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on("dialog", (dialog) => dialog.accept());
  const scriptErrors = [];
  page.on("pageerror", (error) => scriptErrors.push(String(error)));
  const content = page.locator("#content");
  // Every text is escaped once: no entity may show as text.
  async function noRawEntities(what) {
    const raw = (await page.evaluate(() => document.body.innerText)).match(/&(#[0-9]+|#x[0-9a-f]+|[a-z]+);/gi);
    check(raw === null, what + " shows no raw entities " + (raw || []).join(" "));
  }

  // Login.
  async function logIn(onPage, address) {
    await onPage.goto(address + "/");
    await onPage.locator("#whpassword").waitFor();
    await onPage.fill("#whpassword", "nebix");
    await Promise.all([onPage.waitForEvent("load"),
      onPage.click("form[data-function=serverlogin] button[type=submit]")]);
  }
  await page.goto(site + "/");
  await page.locator("#whpassword").waitFor();
  await page.screenshot({ path: path.join(shots, "01-login.png"), fullPage: true });
  await noRawEntities("the login page");
  await logIn(page, site);
  await content.getByText("Serverinformationen").waitFor();

  // The second server in another tab of the same browser: each keeps its own login.
  const other = await context.newPage();
  await logIn(other, secondSite);
  await other.locator("#content").getByText("Serverinformationen").waitFor();
  for (const [tab, name] of [[page, "the first"], [other, "the second"]]) {
    await tab.reload();
    const login = tab.locator("#whpassword");
    await login.or(tab.locator("#content").getByText("Serverinformationen")).waitFor();
    check(await login.count() === 0, name + " server's login holds beside the other's");
  }
  await other.close();

  // The state page.
  await content.getByText("Serverinformationen").waitFor();
  check(await content.getByText("Pausiert").first().isVisible(), "the state page shows the paused service");
  check(await content.getByText("Standard-Passwort").isVisible(), "the state page asks for an own password");
  check(await content.getByText(/^2019\.08\.16 \(Build [^)]+\)$/).isVisible(),
    "the state page names the build beside the version");
  const token = await page.locator('meta[name="csrf-token"]').getAttribute("content");
  check(/^[0-9a-f]{32}$/.test(token), "the page carries the session token");
  await page.screenshot({ path: path.join(shots, "02-states.png"), fullPage: true });
  await content.locator("button[data-function=servicestart]").click();
  await content.locator("button[data-function=servicestop]").waitFor();
  check(await content.getByText("Aktiv").first().isVisible(), "the service was started from the page");
  await noRawEntities("the state page");
  // No power command is configured: the request is refused, not reported as done.
  await content.locator("#whshutdown").selectOption("ASK");
  await content.locator("form[data-function=shutdown] button[type=submit]").click();
  await content.locator("form[data-function=shutdown] .message.error").waitFor();
  check(await content.locator("form[data-function=shutdown] .message").textContent() ===
    "Die Aktion konnte nicht ausgeführt werden.", "a power request without a command is refused");
  for (const [name, field] of [["serversetup", "#whintranet"], ["changepassword", "#whpasswordold"]]) {
    await page.click(`a[data-content=${name}]`);
    await content.locator(field).waitFor();
    await noRawEntities("the page " + name);
  }
  // A changed address shows on the state page at once, as the settings page says.
  await page.click("a[data-content=serversetup]");
  check(/Adressen gelten sofort/.test(await content.locator("h1 + p").textContent()),
    "the settings page says the addresses apply at once");
  check(await content.locator("#whcloudpath").inputValue() === root,
    "the settings page shows the cloud folder, the root folder");
  await page.fill("#whintranet", "http://kasse-7:49222");
  await page.click("form[data-function=changesetup] button[type=submit]");
  await content.locator("form[data-function=changesetup] .message", { hasText: "Erledigt." }).waitFor();
  check(!/Cloudpath=/.test(fs.readFileSync(path.join(root, "config", "pager.ini"), "utf8")),
    "the cloud folder sent back from the page stays stored relative to the root folder (as no line)");
  await page.click("nav a[data-content=states]");
  await content.getByText("http://kasse-7:49222").waitFor();
  check(true, "the state page shows the changed address");

  // Commands as a remote program sends them.
  async function command(attributes) {
    const xml = '<ROOT><XMLOPTIONS version="1" encoding="" casesensitive="0"/><COMMAND ' + attributes + "/></ROOT>";
    const reply = await fetch(site + "/nebix.function", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "$xml=" + encodeURIComponent(xml),
    });
    return reply.ok;
  }

  // Clouds: each database shows with its file; only an SQLite database (.nebixdbx) offers a delete,
  // and a delete that cannot be done says why on the page.
  await page.click("nav a[data-content=clouds]");
  const row = (file) => content.locator("tr").filter({ has: page.getByRole("cell", { name: file, exact: true }) });
  for (const name of ["kunden", "lager", "alt"]) {
    await page.fill("#whcloudname", name);
    await page.click("form[data-function=createcloud] button[type=submit]");
    await row(name + ".nebixdbx").waitFor();
  }
  check(fs.existsSync(path.join(root, "localdb", "kunden.nebixdbx")), "the cloud's database file exists");
  // A refused name says why.
  const createMessage = content.locator("form[data-function=createcloud] .message.error");
  for (const [name, reason] of [
    ["Kunden", "Die Datenbank „kunden.nebixdbx“ gibt es schon; Namen, die sich nur in Groß- und Kleinschreibung unterscheiden, gelten als derselbe."],
    ["../x", "„../x“ ist kein gültiger Name: Er darf weder „/“ noch „\\“ noch „..“ enthalten."],
  ]) {
    await page.fill("#whcloudname", name);
    await page.click("form[data-function=createcloud] button[type=submit]");
    await createMessage.filter({ hasText: reason }).waitFor();
    check(true, `the refusal of "${name}" says why`);
  }
  for (const file of ["kunden.nebix", "notizen.xyz"])
    check(await command(`command="createdatabase" filename="${file}"`), "a client created " + file);
  await page.click("nav a[data-content=clouds]");
  await row("notizen.xyz").waitFor();
  for (const [file, offered] of [["kunden.nebixdbx", 1], ["kunden.nebix", 0], ["notizen.xyz", 0]])
    check(await row(file).locator("button[data-function=deletecloud]").count() === offered,
      `the row of ${file} ${offered ? "offers" : "offers no"} delete`);
  await row("lager.nebixdbx").locator("button[data-function=deletecloud]").click();
  await row("lager.nebixdbx").waitFor({ state: "detached" });
  check(!fs.existsSync(path.join(root, "localdb", "lager.nebixdbx")), "the row's delete removed its file");
  check(fs.existsSync(path.join(root, "localdb", "kunden.nebix")), "the native database of a stem stays");
  // Gone behind the page's back: the delete is refused with the reason.
  fs.rmSync(path.join(root, "localdb", "alt.nebixdbx"));
  await row("alt.nebixdbx").locator("button[data-function=deletecloud]").click();
  const refusal = content.locator(".card > .message.error");
  await refusal.waitFor();
  check(await refusal.textContent() === "Die Datenbank „alt.nebixdbx“ gibt es nicht (mehr).",
    "a refused delete says why");
  await page.screenshot({ path: path.join(shots, "03-clouds.png"), fullPage: true });
  await noRawEntities("the clouds page");

  // A client connects as a remote program does; the users page shows it.
  check(await command('command="opendatabase" username="anna" device="Kasse-1" database="kunden.nebixdbx"'),
    "the client opened the cloud");
  await page.click("nav a[data-content=users]");
  await content.locator("td", { hasText: "Kasse-1" }).waitFor();
  check(await content.locator("h2", { hasText: "kunden" }).isVisible(), "the users page names the cloud");
  await page.screenshot({ path: path.join(shots, "04-users.png"), fullPage: true });
  await noRawEntities("the users page");

  // A certificate: create, then download.
  await page.click("nav a[data-content=certificates]");
  await page.fill("#whcaption", "Filiale Nord");
  await page.fill("#whclientusernames", "anna");
  await page.fill("#whvalidto", "2031-12-31");
  await page.fill("#whserverpassword", "geheim");
  await page.click("#certificate-form button[type=submit]");
  await content.locator("td", { hasText: "Filiale Nord" }).waitFor();
  await page.locator("[data-edit-certificate]").first().click();
  await page.waitForFunction(() => document.querySelector("#whvalidto").value === "2031-12-31");
  check(await page.inputValue("#whserverpassword") === "", "the certificate's password is not shown back");
  await page.screenshot({ path: path.join(shots, "05-certificates.png"), fullPage: true });
  await noRawEntities("the certificates page");
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.locator("a", { hasText: "Herunterladen" }).first().click(),
  ]);
  check(download.suggestedFilename() === "Filiale Nord.certificate", "the download is named after the caption");
  const saved = path.join(shots, "downloaded.certificate");
  await download.saveAs(saved);
  const files = fs.readdirSync(path.join(root, "certificates"));
  check(files.length === 1 && fs.readFileSync(saved).equals(fs.readFileSync(path.join(root, "certificates", files[0]))),
    "the downloaded file is the certificate file");

  await page.click("a[data-content=impressum]");
  await content.getByText("Datenbankserver der Velmora-Produktfamilie").waitFor();
  await noRawEntities("the imprint");

  // Log out.
  await Promise.all([page.waitForEvent("load"), page.click("button[data-function=serverlogout]")]);
  await page.locator("#whpassword").waitFor();
  await page.screenshot({ path: path.join(shots, "06-logged-out.png"), fullPage: true });

  // The end of the program, from the state page.
  await page.goto(site + "/");
  await page.fill("#whpassword", "nebix");
  await Promise.all([page.waitForEvent("load"), page.click("form[data-function=serverlogin] button[type=submit]")]);
  await page.click("nav a[data-content=states]");
  await content.locator("button[data-function=serviceterminate]").click();
  await page.getByText("Sie können dieses Fenster schließen.").waitFor();
  await page.screenshot({ path: path.join(shots, "07-terminated.png"), fullPage: true });
  await noRawEntities("the page after the end");

  check(outside.length === 0, "the site asked nothing outside the server " + outside.join(" "));
  check(scriptErrors.length === 0, "the page raised no script error " + scriptErrors.join(" "));
} catch (error) {
  failed = true;
  console.error(error);
  console.error(fs.readFileSync(first.logFile, "utf8"));
} finally {
  if (context) await context.close().catch(() => {});
  for (const server of [first, second]) {
    if (server.child.exitCode === null && server.child.signalCode === null) {
      const ended = new Promise((resolve) => server.child.once("exit", resolve));
      server.child.kill("SIGTERM");
      await ended;
    }
  }
  fs.rmSync(base, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
