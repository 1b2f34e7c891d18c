// The least a React page can be, beside the minimal window's empty page: React and its DOM library
// loaded as one module script, as the program's page loads them, and one small tree rendered in
// strict mode inside the module's own task. The wall-clock time of that first render goes in the
// title, as the minimal window's script puts the time it ran.
import { createElement, StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

const root = createRoot(document.getElementById("root"));
flushSync(() =>
  root.render(
    createElement(StrictMode, null, createElement("main", null, createElement("h1", null, "Hello"), createElement("p", null, "A bare React root"))),
  ),
);
document.title = String(Date.now());
