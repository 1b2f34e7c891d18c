// The page's entry: module set-up of every store runs with the imports, then the boot.
import "./styles.css";
import { boot } from "./app/boot";
import { installTestHandle } from "./testing/testHandle";

installTestHandle();
void boot();
