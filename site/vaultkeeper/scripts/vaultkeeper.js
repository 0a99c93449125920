// The administration site's page logic: fills page parts from "loadcontent" and sends the
// administration functions as form posts to "/<name>.function". It needs no outside resource and
// puts server replies into the page only as the server built them (pages) or as plain text
// (messages). Markup conventions:
//   data-load="x"            the element is filled with "loadcontent" of whcontent=x ("" = last page);
//                            an empty answer keeps what the element holds
//   data-content="x"         a click shows page x in #content
//   form data-function="f"   submitting posts the form's named fields to f.function
//   form data-edit-function  used instead of data-function while the form's "whid" field is set
//   data-function="f"        (other elements) a click posts the data-param-<name> attributes
//   .message                 a form's replies go to its own; an element outside a form sends its
//                            failures to a .message placed directly in its section (else an alert)
//   data-success="reload"    reloads the page after "[SUCCESSFUL]"; "content" reloads #content;
//                            "terminated" replaces the page by the reply text
//   data-confirm="text"      asks before sending
//   data-same-as="id"        (an input) must equal the input of that id before the form is sent
//   data-reset               (a form) is emptied after "[SUCCESSFUL]"
//   data-edit-certificate    (a button) fills #certificate-form from "getcertificate" of that id
// Values are encoded twice: the server decodes parameters once more on reading them.
"use strict";

(function () {
  const MESSAGES = {
    "[SUCCESSFUL]": "Erledigt.",
    "[INVALID_PASSWORD]": "Das Passwort ist nicht richtig.",
    "[ERROR]": "Die Aktion konnte nicht ausgeführt werden.",
    "[ERRORLOGIN]": "Bitte melden Sie sich erneut an.",
    "[WAIT]": "Zu viele Fehlversuche. Bitte warten Sie einen Moment und versuchen Sie es dann erneut.",
  };
  const UNREACHABLE = "Der Server ist nicht erreichbar.";
  const UNEXPECTED = "Der Server hat unerwartet geantwortet.";
  const NOT_SAME = "Die beiden Passwörter stimmen nicht überein.";
  const CERTIFICATE_FIELDS = [
    "caption", "clientusernames", "clientdevices", "clientips", "validfrom", "validto", "setupfrom",
    "setupto", "setuppassword", "serverpassword", "databaseids", "databasenames",
  ];

  function encode(value) {
    return encodeURIComponent(encodeURIComponent(value));
  }

  // The session's token for functions that change something (empty before the login).
  function csrfToken() {
    const meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") || "" : "";
  }

  // Text of a value the server sent HTML-escaped.
  function unescapeHtml(text) {
    return new DOMParser().parseFromString("<!DOCTYPE html><body>" + text, "text/html").body.textContent;
  }

  // Posts the pairs to name.function; the reply text, or null when the request failed.
  async function post(name, pairs) {
    const body = pairs.map(([k, v]) => encodeURIComponent(k) + "=" + encode(v)).join("&");
    const reply = await fetch("/" + encodeURIComponent(name) + ".function", {
      method: "POST",
      credentials: "same-origin",
      cache: "no-store",
      headers: {
        "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8",
        "X-CSRF-Token": csrfToken(),
      },
      body: body,
    });
    return reply.ok ? reply.text() : null;
  }

  // The text of the first element of that name in a tagged reply; null when there is none.
  function tagged(text, name) {
    const match = new RegExp("<" + name + ">([\\s\\S]*?)</" + name + ">", "i").exec(text);
    return match ? match[1] : null;
  }

  function resultTag(text) {
    const tag = tagged(text, "result");
    return tag !== null ? tag : text.trim();
  }

  function isLoginLost(text) {
    return resultTag(text) === "[ERRORLOGIN]";
  }

  function setNotice(element, text) {
    const notice = document.createElement("p");
    notice.className = "notice";
    notice.textContent = text;
    element.replaceChildren(notice);
  }

  async function load(element, content) {
    const pairs = content ? [["whcontent", content]] : [];
    let text;
    try {
      text = await post("loadcontent", pairs);
    } catch (error) {
      if (element.id === "content") setNotice(element, UNREACHABLE);
      return;
    }
    if (text !== null && isLoginLost(text)) {
      window.location.reload();
      return;
    }
    if (text === null || text.trim() === "") {
      // Menus keep their built-in links; the page area says that nothing usable came.
      if (element.id === "content") setNotice(element, UNEXPECTED);
      return;
    }
    element.innerHTML = text;
    wire(element);
  }

  function markActive(content) {
    // Reloading the page shown ("") keeps its menu entry marked.
    if (content === "") return;
    document.querySelectorAll("[data-content]").forEach((link) => {
      const active = content !== "" && link.dataset.content === content;
      link.classList.toggle("active", active);
      if (active) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    });
  }

  function showContent(content) {
    const target = document.getElementById("content");
    if (!target) return;
    markActive(content);
    load(target, content);
  }

  function report(source, text, failed) {
    const section = source.closest ? source.closest("section") : null;
    const box = (source.querySelector && source.querySelector(".message")) ||
      (section && section.querySelector(":scope > .message"));
    if (box) {
      box.textContent = text;
      box.classList.toggle("error", failed);
    } else if (failed) {
      window.alert(text);
    }
  }

  function showTerminated(text) {
    const page = document.querySelector("main") || document.body;
    // The reply is a chapter of the templates, written with HTML entities.
    setNotice(page, unescapeHtml(text).trim() || "Der Server wird beendet.");
    document.querySelectorAll("nav, .session").forEach((element) => element.remove());
  }

  async function run(source, name, pairs) {
    if (source.dataset.confirm && !window.confirm(source.dataset.confirm)) return;
    let text;
    try {
      text = await post(name, pairs);
    } catch (error) {
      report(source, UNREACHABLE, true);
      return;
    }
    if (text === null) {
      report(source, UNEXPECTED, true);
      return;
    }
    if (text.trim() === "") {
      // The administration functions answer nothing once the login has lapsed.
      window.location.reload();
      return;
    }
    if (isLoginLost(text)) {
      window.location.reload();
      return;
    }
    if (source.dataset.success === "terminated") {
      showTerminated(text);
      return;
    }
    const tag = resultTag(text);
    const ok = tag === "[SUCCESSFUL]";
    if (ok && source.dataset.success === "reload") {
      window.location.reload();
      return;
    }
    // Emptying the form first, so its reset does not wipe the message.
    if (ok && source.dataset.reset !== undefined && source.reset) source.reset();
    // A refusal may say why.
    const reason = ok ? null : tagged(text, "reason");
    report(source, reason !== null ? unescapeHtml(reason) : MESSAGES[tag] || UNEXPECTED, !ok);
    if (ok && source.dataset.success === "content") showContent("");
  }

  // The data-param-<name> attributes of an element as pairs.
  function paramsOf(element) {
    return Array.from(element.attributes)
      .filter((attribute) => attribute.name.startsWith("data-param-"))
      .map((attribute) => [attribute.name.substring("data-param-".length), attribute.value]);
  }

  function submitForm(form) {
    for (const input of form.querySelectorAll("[data-same-as]")) {
      const other = document.getElementById(input.dataset.sameAs);
      if (other && other.value !== input.value) {
        report(form, NOT_SAME, true);
        input.focus();
        return;
      }
    }
    const id = form.elements.namedItem("whid");
    const editing = id && id.value !== "" && form.dataset.editFunction;
    const pairs = Array.from(new FormData(form).entries()).filter(
      ([k, v]) => typeof v === "string" && (k !== "whid" || editing));
    run(form, editing ? form.dataset.editFunction : form.dataset.function, pairs);
  }

  async function editCertificate(button) {
    const form = document.querySelector("#certificate-form form");
    if (!form) return;
    let text;
    try {
      text = await post("getcertificate", [["whid", button.dataset.editCertificate]]);
    } catch (error) {
      report(form, UNREACHABLE, true);
      return;
    }
    if (text === null || resultTag(text) !== "[SUCCESSFUL]") {
      if (text !== null && isLoginLost(text)) window.location.reload();
      else report(form, MESSAGES["[ERROR]"], true);
      return;
    }
    form.elements.namedItem("whid").value = unescapeHtml(tagged(text, "id") || "") || button.dataset.editCertificate;
    for (const field of CERTIFICATE_FIELDS) {
      const input = form.elements.namedItem("wh" + field);
      if (input) input.value = unescapeHtml(tagged(text, field) || "");
    }
    report(form, "", false);
    form.scrollIntoView({ behavior: "smooth", block: "start" });
    form.elements.namedItem("whcaption").focus();
  }

  function wire(root) {
    root.querySelectorAll("[data-load]").forEach((element) => load(element, element.dataset.load));
    root.querySelectorAll("form[data-function]").forEach((form) => {
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        submitForm(form);
      });
      // A hidden field keeps its value on reset; "Neu" must start a new record.
      form.addEventListener("reset", () => {
        const id = form.elements.namedItem("whid");
        if (id) id.value = "";
        report(form, "", false);
      });
    });
    root.querySelectorAll("[data-function]:not(form)").forEach((element) => {
      element.addEventListener("click", (event) => {
        event.preventDefault();
        run(element, element.dataset.function, paramsOf(element));
      });
    });
    root.querySelectorAll("[data-content]").forEach((element) => {
      element.addEventListener("click", (event) => {
        event.preventDefault();
        history.replaceState(null, "", "#" + element.dataset.content);
        showContent(element.dataset.content);
      });
    });
    root.querySelectorAll("[data-edit-certificate]").forEach((button) => {
      button.addEventListener("click", () => editCertificate(button));
    });
  }

  document.addEventListener("DOMContentLoaded", () => {
    // A page named in the address (#clouds) is shown in place of the last one.
    const content = document.getElementById("content");
    const wanted = window.location.hash.substring(1);
    if (content && /^[a-z_]+$/.test(wanted)) content.dataset.load = wanted;
    if (content) markActive(content.dataset.load);
    wire(document);
  });
})();
