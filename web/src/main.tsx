// The page's entry: module set-up of every store runs with the imports, then the boot.
import "./styles.css";
import { LOCAL_DATA_STORES } from "./stores";
import { boot } from "./app/boot";
import * as commands from "./bridge/commands";
import { pageSettings } from "./bridge/settings";
import { useAuth } from "./account/auth";
import { wipeAccountData } from "./account/wipe";
import { crashProbeControl, exposeToTests, installTestHandle } from "./testing/testHandle";
import { setTheme } from "./theme/theme";
import { DICTIONARY } from "./dictionary";
import { useFocusSession, flushFocusEvents } from "./stores/focusSession";
import { useFocusInvites } from "./stores/focusInvites";
import { useStudyRoom } from "./stores/studyRoom";
import * as blocking from "./blocking/projection";

if (installTestHandle()) {
  exposeToTests("commands", commands);
  exposeToTests("auth", useAuth);
  exposeToTests("settings", pageSettings);
  exposeToTests("wipeAccountData", wipeAccountData);
  exposeToTests("crash", crashProbeControl);
  exposeToTests("theme", { setTheme });
  // Read by the whole-product road, which finds controls by their texts in either language.
  exposeToTests("dictionary", DICTIONARY);
  for (const [name, store] of Object.entries(LOCAL_DATA_STORES)) exposeToTests(name, store);
  exposeToTests("focusSession", useFocusSession);
  exposeToTests("focusInvites", useFocusInvites);
  exposeToTests("studyRoom", useStudyRoom);
  exposeToTests("blocking", blocking);
  exposeToTests("flushFocusEvents", flushFocusEvents);
}
void boot();
