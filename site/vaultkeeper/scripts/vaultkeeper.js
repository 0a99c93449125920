// The administration site's page logic: fills page parts from "loadcontent" and sends the
// administration functions as form posts to "/<name>.function". Markup conventions:
//   data-load="x"          the element is filled with "loadcontent" of whcontent=x ("" = last page)
//   data-content="x"       a click shows page x in #content
//   form data-function="f" submitting posts the form's fields to f.function
//   data-function="f"      (other elements) a click posts data-params ("a=1&b=2") to f.function
//   data-success="reload"  reloads the page after "[SUCCESSFUL]"; "content" reloads #content
//   data-confirm="text"    asks before sending
// Values are encoded twice: the server decodes parameters once more on reading them.
"use strict";

(function () {
  const MESSAGES = {
    "[SUCCESSFUL]": "Erledigt.",
    "[INVALID_PASSWORD]": "Das Passwort ist nicht richtig.",
    "[ERROR]": "Die Aktion konnte nicht ausgeführt werden.",
    "[ERRORLOGIN]": "Bitte melden Sie sich erneut an.",
  };

  function encode(value) {
    return encodeURIComponent(encodeURIComponent(value));
  }

  async function post(name, pairs) {
    const body = pairs.map(([k, v]) => encodeURIComponent(k) + "=" + encode(v)).join("&");
    const reply = await fetch("/" + encodeURIComponent(name) + ".function", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded;charset=UTF-8" },
      body: body,
    });
    return reply.text();
  }

  function resultTag(text) {
    const match = /<result>([\s\S]*?)<\/result>/i.exec(text);
    return match ? match[1] : text.trim();
  }

  async function load(element, content) {
    const pairs = content ? [["whcontent", content]] : [];
    try {
      const text = await post("loadcontent", pairs);
      if (text.trim() === "[ERRORLOGIN]") {
        window.location.reload();
        return;
      }
      if (text.trim() !== "") {
        element.innerHTML = text;
        wire(element);
      }
    } catch (error) {
      element.textContent = "Der Server ist nicht erreichbar.";
    }
  }

  function showContent(content) {
    const target = document.getElementById("content");
    if (target) load(target, content);
  }

  function report(source, tag) {
    const box = source.querySelector ? source.querySelector(".message") : null;
    const text = MESSAGES[tag] || tag;
    if (box) {
      box.textContent = text;
      box.classList.toggle("error", tag !== "[SUCCESSFUL]");
    } else if (tag !== "[SUCCESSFUL]") {
      window.alert(text);
    }
  }

  async function run(source, name, pairs) {
    if (source.dataset.confirm && !window.confirm(source.dataset.confirm)) return;
    try {
      const tag = resultTag(await post(name, pairs));
      if (tag === "[SUCCESSFUL]" && source.dataset.success === "reload") {
        window.location.reload();
        return;
      }
      report(source, tag);
      if (tag === "[SUCCESSFUL]" && source.dataset.success === "content") showContent("");
    } catch (error) {
      report(source, "Der Server ist nicht erreichbar.");
    }
  }

  function wire(root) {
    root.querySelectorAll("[data-load]").forEach((element) => load(element, element.dataset.load));
    root.querySelectorAll("form[data-function]").forEach((form) => {
      form.addEventListener("submit", (event) => {
        event.preventDefault();
        const pairs = Array.from(new FormData(form).entries()).filter(([, v]) => typeof v === "string");
        run(form, form.dataset.function, pairs);
      });
    });
    root.querySelectorAll("[data-function]:not(form)").forEach((element) => {
      element.addEventListener("click", (event) => {
        event.preventDefault();
        run(element, element.dataset.function, Array.from(new URLSearchParams(element.dataset.params || "")));
      });
    });
    root.querySelectorAll("[data-content]").forEach((element) => {
      element.addEventListener("click", (event) => {
        event.preventDefault();
        showContent(element.dataset.content);
      });
    });
  }

  document.addEventListener("DOMContentLoaded", () => wire(document));
})();
