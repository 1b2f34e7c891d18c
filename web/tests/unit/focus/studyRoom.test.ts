// The study-room client: codes, error texts, and a store that drops every result overtaken by an
// account change or a newer operation.
import { describe, expect, it } from "vitest";
import { loadFocus, USER } from "./harness";

describe("room codes and messages", () => {
  it.each([
    ["ab-cd 12io3xyz", "ABCD23XY"],
    ["klvn2345", "KLVN2345"],
    ["  k l v n ", "KLVN"],
    ["0O1Il", "L"],
    ["ÄBÇ9", "B9"],
  ])("normalizes %j to %j", async (text, code) => {
    const f = await loadFocus();
    expect(f.normalizeRoomCode(text)).toBe(code);
  });

  it.each([
    ["friend_focus_native_required", "Open the Mac app to use study rooms. Rooms cannot run in the browser preview."],
    ["helper_unavailable: waiting for this room's protection to be confirmed", "Mac protection is unavailable. Open Permissions and repair or approve the protection helper, then retry."],
    // The first key in the table wins: "session_busy" comes before "Sign in to focus with friends".
    ["session_busy: another focus is active on this Mac", "Finish your current focus session before entering a study room."],
    ["Sign in to focus with friends.", "Sign in to create or join a study room."],
    ["Your account changed. Reopen the room.", "Your account changed. Reopen the study room for this account."],
    ["This room has already started or ended.", "The shared timer has started. Refresh the room to continue."],
    ["A Hard Lock room cannot be left before the shared timer ends.", "Hard Lock stays active until the shared timer ends."],
    ["Invalid saved shared clock.", "The room timer could not be verified. Refresh the room before starting."],
    ["room can no longer start", "This room can no longer start. Leave it and create a new one."],
    ["sign in to focus with friends", "Could not sync the study room. Check your connection and retry. Your local timer is managed by the Mac app."],
    ["Room request timed out.", "Could not sync the study room. Check your connection and retry. Your local timer is managed by the Mac app."],
  ])("maps %j", async (failure, message) => {
    const f = await loadFocus();
    expect(f.roomErrorText(failure)).toBe(message);
    expect(f.roomErrorText(new Error(failure))).toBe(message);
  });

  it("refuses every room command outside the program without calling anything", async () => {
    const f = await loadFocus({ inside: false });
    await expect(f.roomClient.state()).rejects.toBe("friend_focus_native_required");
    await expect(f.roomClient.notificationPreference(true)).rejects.toBe("friend_focus_native_required");
  });
});

describe("useStudyRoom", () => {
  const room = async () => {
    const f = await loadFocus();
    f.useStudyRoom.getState().resetIdentity(USER.id);
    return f;
  };

  it("reads the saved room and creates one", async () => {
    const f = await room();
    expect(f.useStudyRoom.getState().loading).toBe(true);
    await f.useStudyRoom.getState().readState();
    expect(f.useStudyRoom.getState()).toMatchObject({ loading: false, error: null, view: { room: null, accountId: USER.id } });
    await f.useStudyRoom.getState().create({ durationMinutes: 30, hardLock: false });
    expect(f.useStudyRoom.getState().view.room).toMatchObject({ status: "waiting", inviteCode: "KLVN2345" });
    expect(f.useStudyRoom.getState().busy).toBe(false);
  });

  it("refuses a view of another account", async () => {
    const f = await room();
    f.fake.on("friend_focus_refresh", () => ({ room: null, blocklistId: null, error: null, pendingLeave: false, localSession: null, accountId: "user-9" }));
    await expect(f.useStudyRoom.getState().refresh()).rejects.toBe("account_mismatch");
    expect(f.useStudyRoom.getState().error).toBe("Sign in again to load the study room for this account.");
  });

  it("refuses a second guarded operation while one runs", async () => {
    const f = await room();
    f.fake.hold("friend_focus_refresh");
    const first = f.useStudyRoom.getState().refresh();
    await expect(f.useStudyRoom.getState().start()).rejects.toBe("room_busy");
    expect(f.roomErrorText("room_busy")).toBe("Another study room action is still running. Wait for it to finish, then try again.");
    f.fake.release("friend_focus_refresh");
    await first;
    expect(f.fake.callsOf("friend_focus_start")).toEqual([]);
  });

  it("drops the result and the failure of an operation overtaken by an account change", async () => {
    const f = await room();
    f.fake.hold("friend_focus_refresh");
    f.fake.fail("friend_focus_refresh", "Room request timed out.");
    const overtaken = f.useStudyRoom.getState().refresh();
    await Promise.resolve();
    f.useStudyRoom.getState().resetIdentity("user-2");
    f.fake.release("friend_focus_refresh");
    await expect(overtaken).resolves.toBeNull();
    expect(f.useStudyRoom.getState()).toMatchObject({ identity: "user-2", error: null, busy: false, loading: true });
  });

  it("keeps a refused operation's reason in view across the poller's reads, until the next operation", async () => {
    const f = await room();
    await f.useStudyRoom.getState().readState();
    f.fake.fail("friend_focus_create", "session_busy: finish the current focus first");
    await expect(f.useStudyRoom.getState().create({ durationMinutes: 50, hardLock: false })).rejects.toBeTruthy();
    const reason = "Finish your current focus session before entering a study room.";
    expect(f.useStudyRoom.getState().error).toBe(reason);
    await f.useStudyRoom.getState().readState();
    await f.useStudyRoom.getState().readState();
    expect(f.useStudyRoom.getState().error).toBe(reason);
    // The next operation starts clean; once it goes through, the reason is gone for good.
    await f.useStudyRoom.getState().refresh();
    await f.useStudyRoom.getState().readState();
    expect(f.useStudyRoom.getState().error).toBeNull();
    // And an account change forgets it.
    await expect(f.useStudyRoom.getState().create({ durationMinutes: 50, hardLock: false })).rejects.toBeTruthy();
    f.useStudyRoom.getState().resetIdentity("user-2");
    expect(f.useStudyRoom.getState().error).toBeNull();
  });

  it("refuses to join or create while a departure is pending", async () => {
    const f = await room();
    f.useStudyRoom.setState({ view: { ...f.emptyRoomView(), pendingLeave: true, accountId: USER.id } });
    await expect(f.useStudyRoom.getState().join({ code: "KLVN2345", acceptedHardLock: false })).rejects.toBe("pending_leave");
    await expect(f.useStudyRoom.getState().preview("KLVN2345")).rejects.toBe("pending_leave");
    expect(f.fake.callsOf("friend_focus_join")).toEqual([]);
  });

  it("reads the state once at a time", async () => {
    const f = await room();
    f.fake.hold("friend_focus_state");
    const a = f.useStudyRoom.getState().readState();
    const b = f.useStudyRoom.getState().readState();
    f.fake.release("friend_focus_state");
    await Promise.all([a, b]);
    expect(f.fake.callsOf("friend_focus_state")).toHaveLength(1);
  });

  it("keeps the notification preference of the account it was read for", async () => {
    const f = await room();
    await f.useStudyRoom.getState().setNotificationPreference(false);
    expect(f.useStudyRoom.getState().notificationEnabled).toBe(false);
    expect(f.fake.callsOf("friend_focus_notification_preference")).toEqual([{ enabled: false }]);
    f.fake.hold("friend_focus_notification_preference");
    const late = f.useStudyRoom.getState().loadNotificationPreference();
    f.useStudyRoom.getState().resetIdentity(null);
    f.fake.release("friend_focus_notification_preference");
    await late;
    expect(f.useStudyRoom.getState()).toMatchObject({ notificationEnabled: null, notificationBusy: false });
  });

  it("forgets the account at an account switch", async () => {
    const f = await room();
    f.wipe.wipeAccountData();
    expect(f.useStudyRoom.getState()).toMatchObject({ identity: null, loading: false });
  });
});
