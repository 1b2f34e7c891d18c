// The root gate: onboarding for a new installation, sign-in for a returning user, verification for
// an account whose address is not confirmed, otherwise the workspace — created afresh for each user.
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { authLogout, hydratesSignedOut, onCloudSignedOut, onEmailNotVerified, setAccountSwitchHandler, useAuth } from "../account/auth";
import { loadDeviceIdentity, registerDevice } from "../account/device";
import { enableLoginItemOnce } from "../account/loginItem";
import { wipeAccountData } from "../account/wipe";
import { errorText, inNativeShell } from "../bridge/native";
import { translate } from "../dictionary";
import { SignInScreen } from "../screens/entry/SignInScreen";
import { OnboardingFlow } from "../screens/onboarding/OnboardingFlow";
import { AgeGate } from "../screens/onboarding/AgeGate";
import { VerifyScreen } from "../screens/entry/VerifyScreen";
import { useOnboarding } from "../stores/onboarding";
import { pushPendingOnboarding } from "../stores/submission";
import { noteFirstRender } from "../testing/testHandle";
import { focusEngine } from "../blocking/focusEngine";
import {
  beforeSignInState,
  findSessionAfterOnboarding,
  openingState,
  signedInState,
  signOutRefusal,
  UNVERIFIED_RECHECK_MS,
  type GateState,
} from "./gate";
import { prepareScreen, preloadScreens } from "./screens";

// The auth store is hydrated once per page, however often the gate mounts (strict mode mounts twice).
let hydration: Promise<void> | null = null;
function hydrateOnce(): Promise<void> {
  hydration ??= useAuth
    .getState()
    .hydrate()
    .catch((e) => console.warn("[gate] reading the account failed:", e));
  return hydration;
}

async function registerThisMac(): Promise<void> {
  try {
    await loadDeviceIdentity();
    await registerDevice();
  } catch (e) {
    console.warn("[gate] device registration failed:", e);
  }
}

export const REFUSAL_RED = "#A42B1B";
const PRELOAD_AFTER_MS = 300;

export function RootGate({ children }: { children: ReactNode }) {
  const user = useAuth((s) => s.user);
  const pending = useAuth((s) => s.pendingVerify);
  const unverifiedUserId = useOnboarding((s) => s.unverifiedUserId);
  const refusedMinAge = useOnboarding((s) => s.refusedMinAge);
  const [state, setStateNow] = useState<GateState>(() => openingState(hydratesSignedOut(), useOnboarding.getState()));
  const [refusal, setRefusal] = useState<string | null>(null);
  const [initialEmail, setInitialEmail] = useState("");
  const stateRef = useRef<GateState>(state);
  const mounted = useRef(false);
  const workspaceId = useRef("");
  if (user?.id) workspaceId.current = user.id;

  const setState = (next: GateState) => {
    stateRef.current = next;
    setStateNow(next);
  };
  const beforeSignIn = () => beforeSignInState(useOnboarding.getState());
  const signedIn = (id: string) => signedInState(id, useOnboarding.getState(), focusEngine.holdsSignOut(Date.now()));

  const signOut = async (reason: "expired" | "exit") => {
    const text = signOutRefusal();
    if (text) {
      setRefusal(text);
      return;
    }
    if (reason === "exit") {
      try {
        await authLogout();
      } catch (e) {
        // Native code keeps the account while a study room's hard lock runs: so does the page.
        if (errorText(e).includes("hard_lock_active")) {
          if (mounted.current) setRefusal(translate("mset.signout_locked"));
          return;
        }
      }
    }
    if (!mounted.current) return;
    useAuth.getState().handleCloudSignedOut();
    // The age gate's own deletion signs the session out: the gate stays until the user leaves it.
    if (useOnboarding.getState().refusedMinAge !== null && (stateRef.current === "refused" || stateRef.current === "onboarding")) return;
    setState(beforeSignIn());
  };

  const notVerified = () => {
    const id = useAuth.getState().user?.id;
    if (id) useOnboarding.getState().markUnverified(id);
    // Only the workspace leaves for verification; the recheck below takes over while something blocks.
    if (stateRef.current !== "authed") return;
    if (id && focusEngine.holdsSignOut(Date.now())) return;
    setState("verify");
  };

  // Handlers installed once read the latest closures.
  const handlers = useRef({ signOut, notVerified });
  handlers.current = { signOut, notVerified };

  // Transitions 1 and 2: mount.
  useEffect(() => {
    mounted.current = true;
    if (!inNativeShell) {
      setState(beforeSignIn());
      return () => {
        mounted.current = false;
      };
    }
    onCloudSignedOut(() => void handlers.current.signOut("expired"));
    onEmailNotVerified(() => handlers.current.notVerified());
    setAccountSwitchHandler(wipeAccountData);
    void hydrateOnce().then(async () => {
      // The first screen shows whole: its chunk is in before the gate leaves its empty state. A
      // chunk that cannot be loaded fails where the screen renders.
      const first = useAuth.getState().user;
      await prepareScreen(first ? signedIn(first.id) : beforeSignIn()).catch(() => undefined);
      if (!mounted.current) return;
      const u = useAuth.getState().user;
      if (u) {
        const next = signedIn(u.id);
        setState(next);
        if (next !== "refused") void registerThisMac();
      } else {
        setState(beforeSignIn());
      }
    });
    return () => {
      mounted.current = false;
      onCloudSignedOut(null);
      onEmailNotVerified(null);
      setAccountSwitchHandler(null);
    };
  }, []);

  // Transition 3: the signed-in user changes outside loading and onboarding.
  const previousUser = useRef<string | null>(null);
  useEffect(() => {
    const id = user?.id ?? null;
    const before = previousUser.current;
    previousUser.current = id;
    if (id === before || stateRef.current === "loading" || stateRef.current === "onboarding" || stateRef.current === "refused") return;
    if (id === null) {
      setRefusal(null);
      setState(beforeSignIn());
    } else if (before === null) {
      if (signedIn(id) === "refused") {
        setState("refused");
        return;
      }
      void registerThisMac().then(() => {
        if (mounted.current && useAuth.getState().user?.id === id) setState(signedIn(id));
      });
    } else {
      setState(signedIn(id));
    }
  }, [user?.id]);

  // A workspace kept for an unverified account leaves for verification once nothing blocks.
  const heldUnverified = state === "authed" && !!user && unverifiedUserId === user.id;
  useEffect(() => {
    if (!heldUnverified) return;
    const check = () => {
      if (!focusEngine.holdsSignOut(Date.now())) setState("verify");
    };
    check();
    const timer = setInterval(check, UNVERIFIED_RECHECK_MS);
    return () => clearInterval(timer);
  }, [heldUnverified]);

  // Transition 9: the workspace inside the program.
  useEffect(() => {
    if (state !== "authed" || !inNativeShell) return;
    void enableLoginItemOnce();
    void pushPendingOnboarding().catch((e) => console.warn("[gate] onboarding push failed:", e));
    const register = () => void registerThisMac();
    register();
    window.addEventListener("focus", register);
    window.addEventListener("online", register);
    return () => {
      window.removeEventListener("focus", register);
      window.removeEventListener("online", register);
    };
  }, [state]);

  const shown = state !== "loading";
  useEffect(() => {
    if (!shown) return;
    noteFirstRender();
    // The other screens' chunks come in once the first screen is up, so that moving on to them
    // never shows an empty window.
    const timer = setTimeout(() => void preloadScreens().catch(() => undefined), PRELOAD_AFTER_MS);
    return () => clearTimeout(timer);
  }, [shown]);

  // Transition 4: onboarding finished.
  const handOff = async () => {
    const id = await findSessionAfterOnboarding(() => mounted.current);
    if (!mounted.current) return;
    if (id === null) {
      setState(beforeSignIn());
      return;
    }
    await registerThisMac();
    if (mounted.current) setState(signedIn(id));
  };

  switch (state) {
    case "loading":
      return null;
    case "onboarding":
      return (
        <OnboardingFlow
          onDone={() => void handOff()}
          onExit={(email) => {
            if (email) setInitialEmail(email);
            setState("anon");
          }}
        />
      );
    case "refused":
      return <AgeGate minAge={refusedMinAge ?? 0} onLeave={() => setState("anon")} />;
    case "anon":
      return <SignInScreen initialEmail={initialEmail} onCreateAccount={() => setState("onboarding")} />;
    case "verify":
      return (
        <VerifyScreen
          email={user?.email || pending?.user.email || null}
          onVerified={() => {
            useOnboarding.getState().clearUnverified();
            useAuth.getState().confirmVerified();
            const id = useAuth.getState().user?.id;
            setState(id ? signedIn(id) : beforeSignIn());
          }}
          onExit={() => void signOut("exit")}
        />
      );
    case "authed":
      return (
        <Fragment key={workspaceId.current}>
          {refusal && (
            <div
              role="alert"
              data-testid="signout-refusal"
              style={{ position: "fixed", top: 0, left: 0, right: 0, zIndex: 100, background: REFUSAL_RED, color: "#fff", fontWeight: 700, fontSize: 13.5, textAlign: "center", padding: "8px 16px" }}
            >
              {refusal}
            </div>
          )}
          {children}
        </Fragment>
      );
  }
}
