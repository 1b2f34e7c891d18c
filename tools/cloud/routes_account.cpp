// Accounts, sessions, e-mail verification, password resets and the devices of an account.
#include <sodium.h>

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "front.h"
#include "internal.h"
#include "passwords.h"

namespace kelvane_cloud {

namespace {

// The texts the page's verification screens recognise: "incorrect or expired", "too many
// attempts" and "too many requests" each pick their own message there.
constexpr const char* kWrongCode = "Incorrect or expired code.";
constexpr const char* kNoLiveCode = "Incorrect or expired code. Ask for a new one.";
constexpr const char* kCodeSpent = "Too many attempts with this code. Ask for a new one.";
constexpr const char* kGuessesHeldBack = "Too many requests: wait before trying another code.";
constexpr const char* kMailHeldBack = "Too many requests: wait before asking for another code.";
constexpr const char* kSignUpsHeldBack = "Too many sign-ups from this connection. Try again later.";

bool valid_email(const std::string& e) {
  if (e.size() < 3 || e.size() > 254 || !valid_utf8(e)) return false;
  std::size_t at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
  std::string_view domain = std::string_view(e).substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') {
    return false;
  }
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void hashes_busy() {
  throw ApiError{503, "The service is busy checking passwords. Try again in a moment.", "BUSY", 1};
}

// What the gate decided for the route work of this turn before it ran (with_hash_slot): a slot
// it holds for the work's hash, or that its wait for one ended without a slot; and the client
// the slots are counted against.
struct Lease {
  bool granted = false;
  bool slot = false;  // the slot is still the lease's
  std::string client;
};
thread_local Lease* turn_lease = nullptr;

// One of the few password hashes allowed to run at once. Route work gets its slot (or its
// refusal) from with_hash_slot; anything else waits for one on its own thread.
class HashSlot {
 public:
  explicit HashSlot(Service::Impl& svc)
      : gate_(svc.guards->hashes), client_(turn_lease ? turn_lease->client : std::string()) {
    if (turn_lease && turn_lease->slot) {
      turn_lease->slot = false;
    } else if (turn_lease && !turn_lease->granted) {
      hashes_busy();
    } else if (!gate_.acquire(svc.options.limits.hash_wait_ms, client_)) {
      hashes_busy();
    }
  }
  ~HashSlot() { gate_.release(client_); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;

 private:
  HashGate& gate_;
  std::string client_;
};

using HashWork = std::function<Reply(Ctx&)>;

// Runs `work` with what the gate decided for it; a slot it left unused goes back.
Reply run_hash_work(Ctx& c, bool granted, const std::string& client, const HashWork& work) {
  Lease mine{granted, granted, client};
  turn_lease = &mine;
  struct Done {
    Lease& mine;
    HashGate& gate;
    ~Done() {
      turn_lease = nullptr;
      if (mine.slot) gate.release(mine.client);
    }
  } done{mine, c.svc.guards->hashes};
  return work(c);
}

// Route work waiting in the gate's line, kept with its request while the request is put aside.
struct PendingHash {
  HashGate& gate;
  std::shared_ptr<HashGate::Ticket> ticket;
  HashWork work;
  bool settled = false;
  // A request closed while it waited (the service stopping) leaves the line, or gives back the
  // slot handed to it; `work` is dropped unrun, and with it what it holds (see Reserved).
  ~PendingHash() {
    if (!settled && ticket && gate.settle(ticket)) gate.release(ticket->client);
  }
};

// Runs `work`, whose first step is a password hash, once a hash slot is free. When every slot is
// taken (or the client holds its share of them) and the line and the client's share of it have
// room, the request is put aside, holding no worker, and `work` (with all it captured: what the
// route reserved before stays reserved) runs on the request's next turn, when a slot is handed
// to it or its wait ends; with no slot, its hash is refused 503 BUSY, as it is at once past the
// line's bounds, so `work`'s own clean-up runs.
Reply with_hash_slot(Ctx& c, HashWork work) {
  HashGate& gate = c.svc.guards->hashes;
  const std::string client = client_of(c);
  std::shared_ptr<Front::Held> hold = Front::hold(c.svc.options.limits.hash_wait_ms);
  if (!hold) return run_hash_work(c, gate.acquire(c.svc.options.limits.hash_wait_ms, client), client, work);
  std::weak_ptr<Front::Held> waiting = hold;
  std::shared_ptr<HashGate::Ticket> ticket;
  switch (gate.take_or_queue(
      ticket, [waiting] {
        if (auto h = waiting.lock()) h->resume();
      },
      client)) {
    case HashGate::Try::taken:
      Front::unhold();
      return run_hash_work(c, true, client, work);
    case HashGate::Try::full:
      Front::unhold();
      return run_hash_work(c, false, client, work);
    case HashGate::Try::queued:
      break;
  }
  hold->note = std::make_shared<PendingHash>(gate, std::move(ticket), std::move(work));
  return Reply{202, ""};  // never sent: the request is answered on its next turn
}

// The hash itself failed (no memory for it, or another failure of the library): no answer about
// the password, so nothing counts against anyone; the request may be tried again.
[[noreturn]] void hash_failed(int error) {
  std::string why = std::error_code(error ? error : EIO, std::generic_category()).message();
  std::fprintf(stderr, "kelvane-cloud: a password hash failed: %s\n", why.c_str());
  throw ApiError{503, "The service cannot check passwords right now. Try again in a moment.", "UNAVAILABLE", 5};
}

// The failure tests inject into the next hash (an errno value), or 0.
int injected_hash_fault(Service::Impl& svc) { return svc.options.hash_fault ? svc.options.hash_fault() : 0; }

// A password hash; the caller holds a hash slot.
std::string hash_in_slot(Service::Impl& svc, const std::string& password) {
  if (svc.options.before_hash) svc.options.before_hash();
  auto hash = make_password_hash(password, svc.options.fast_password_hashing, injected_hash_fault(svc));
  if (!hash) hash_failed(errno);
  return std::move(*hash);
}

std::string hash_password(Service::Impl& svc, const std::string& password) {
  HashSlot slot(svc);
  return hash_in_slot(svc, password);
}

// A hash to check unknown addresses against, so that a login takes as long whether or not the
// address has an account. The caller holds a hash slot.
const std::string& dummy_hash(Service::Impl& svc) {
  if (svc.options.fast_password_hashing) {
    static const std::string quick = hash_in_slot(svc, "kelvane-no-such-account");
    return quick;
  }
  static const std::string slow = hash_in_slot(svc, "kelvane-no-such-account");
  return slow;
}

// Checks a password against the account's hash, or against the dummy hash when there is no
// account (`hash` null). A failure of the check itself is a 503, never a mismatch.
bool password_matches(Service::Impl& svc, const std::string* hash, const std::string& password) {
  if (hash && hash->empty()) return false;
  HashSlot slot(svc);
  const std::string& against = hash ? *hash : dummy_hash(svc);
  if (svc.options.before_hash) svc.options.before_hash();
  switch (check_password_hash(against, password, injected_hash_fault(svc))) {
    case PasswordCheck::matches:
      return true;
    case PasswordCheck::differs:
      return false;
    case PasswordCheck::failed:
      break;
  }
  hash_failed(errno);
}

void check_password(const std::string& password) {
  if (password.size() < 8) fail(400, "Use at least 8 characters for your password.", "WEAK_PASSWORD");
  if (password.size() > 1024) fail(400, "Use at most 1024 characters for your password.", "INVALID_REQUEST");
}

OJson public_user(const std::string& id, const std::string& email, bool verified) {
  return OJson{{"id", id}, {"email", email}, {"emailVerified", verified}};
}

std::optional<std::string> device_header(const Ctx& c) {
  auto d = c.header("X-Kelvane-Device-Id");
  if (d && valid_device_id(*d)) return d;
  return std::nullopt;
}

// The caller holds the store's lock.
std::string issue_token(Service::Impl& svc, const std::string& user_id, const std::optional<std::string>& device,
                        std::int64_t now) {
  std::string token = "kv1." + random_token_part(24) + "." + random_token_part(16);
  Stmt(svc.store->raw(),
       "INSERT INTO tokens (hash, user_id, device_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .text(1, hash_token(token))
      .text(2, user_id)
      .opt_text(3, device)
      .integer(4, now)
      .integer(5, now + svc.options.token_ttl_ms)
      .run();
  // An account keeps its newest tokens only: each sign-in adds one, and they would otherwise stay
  // for the token's whole lifetime. An older session simply has to sign in again.
  Stmt(svc.store->raw(),
       "DELETE FROM tokens WHERE hash IN (SELECT hash FROM tokens WHERE user_id = ?1 "
       "ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?2)")
      .text(1, user_id)
      .integer(2, std::max(svc.options.limits.tokens_per_account, 1))
      .run();
  return token;
}

// The caller holds the store's lock.
std::string new_code(Service::Impl& svc, const std::string& user_id, const char* purpose, std::int64_t now) {
  char code[8];
  std::snprintf(code, sizeof code, "%06u", randombytes_uniform(1000000));
  Stmt(svc.store->raw(),
       "INSERT INTO codes (user_id, purpose, code, expires_at, attempts) VALUES (?1, ?2, ?3, ?4, 0) "
       "ON CONFLICT (user_id, purpose) DO UPDATE SET code = excluded.code, expires_at = excluded.expires_at, "
       "attempts = 0")
      .text(1, user_id)
      .text(2, purpose)
      .text(3, code)
      .integer(4, now + svc.options.code_ttl_ms)
      .run();
  return code;
}

// The live code of that purpose, or nothing when none was mailed or it expired.
struct LiveCode {
  std::string code;
  std::int64_t attempts = 0;
};
std::optional<LiveCode> live_code(Service::Impl& svc, const std::string& user_id, const char* purpose,
                                  std::int64_t now) {
  Stmt st(svc.store->raw(), "SELECT code, expires_at, attempts FROM codes WHERE user_id = ?1 AND purpose = ?2");
  st.text(1, user_id).text(2, purpose);
  if (!st.step() || st.col_int(1) <= now) return std::nullopt;
  return LiveCode{st.col_text(0), st.col_int(2)};
}

bool same_code(const std::string& stored, const std::string& given) {
  return stored.size() == given.size() && sodium_memcmp(stored.data(), given.data(), stored.size()) == 0;
}


// Checks a code without using it up. A wrong guess counts against the code, which five wrong
// guesses spend, and every refused guess (also one at a spent or expired code, or for an address
// without an account) against `charges`: for an anonymous guess the address from this client, the
// address from every client and the client; for the account's own devices a budget of their own.
// None of them is reset by a newly mailed code: asking for code after code never buys more
// guesses, and another client's wrong guesses never use up the owner's share. The caller holds
// the store's lock, which also keeps guesses one at a time; no transaction may be open, so a
// guess stays counted.
void check_code(Ctx& c, const std::optional<std::string>& user_id, const char* purpose, const std::string& given,
                std::span<const Charge> charges) {
  Service::Impl& svc = c.svc;
  std::int64_t wait = 0;
  for (const Charge& charge : charges) wait = std::max(wait, charge.budget.wait_ms(charge.key, c.now));
  if (wait > 0) too_many(kGuessesHeldBack, wait);
  auto refused = [&] {
    for (const Charge& charge : charges) charge.budget.spend(charge.key, c.now);
  };
  auto live = user_id ? live_code(svc, *user_id, purpose, c.now) : std::nullopt;
  if (!live) {
    refused();
    fail(400, kNoLiveCode, "CODE_EXPIRED");
  }
  if (live->attempts >= svc.options.limits.code_guesses_per_code) {
    refused();
    fail(400, kCodeSpent, "TOO_MANY_ATTEMPTS");
  }
  if (!same_code(live->code, given)) {
    Stmt(svc.store->raw(), "UPDATE codes SET attempts = attempts + 1 WHERE user_id = ?1 AND purpose = ?2")
        .text(1, *user_id)
        .text(2, purpose)
        .run();
    refused();
    fail(400, kWrongCode, "INVALID_CODE");
  }
}

// The budgets an anonymous guess at a code counts against: the address from this client, the
// address from every client, and the client.
std::vector<Charge> anonymous_guesses(Ctx& c, const std::string& email, const char* purpose) {
  Guards& guards = *c.svc.guards;
  std::string address = std::string(purpose) + "\n" + email;
  return {{guards.code_guesses, address + "\n" + client_of(c)},
          {guards.code_guesses_address, address},
          {guards.code_guesses_client, client_of(c)}};
}

// One more code mailed to the address from this client, when its shares allow: the address's
// from this client, the address's from every client, and the client's. The longest wait when not.
std::int64_t spend_mail(Ctx& c, const std::string& email) {
  Guards& guards = *c.svc.guards;
  const Charge charges[] = {{guards.mails, email + "\n" + client_of(c)},
                            {guards.mails_address, email},
                            {guards.mails_client, client_of(c)}};
  return try_spend_all(charges, c.now);
}

// Whether the device the request names has signed in to the account before (a token was issued
// to it) or is registered to it: such a device has budgets of its own, so that nobody else's
// guessing or mailing holds its owner back.
bool known_device(Service::Impl& svc, const std::string& user_id, const std::optional<std::string>& device) {
  if (!device) return false;
  Stmt st(svc.store->raw(),
          "SELECT 1 FROM tokens WHERE user_id = ?1 AND device_id = ?2 "
          "UNION ALL SELECT 1 FROM devices WHERE user_id = ?1 AND device_id = ?2 LIMIT 1");
  return st.text(1, user_id).text(2, *device).step();
}

void use_code(Service::Impl& svc, const std::string& user_id, const char* purpose) {
  Stmt(svc.store->raw(), "DELETE FROM codes WHERE user_id = ?1 AND purpose = ?2").text(1, user_id).text(2, purpose).run();
}

Reply auth_reply(Service::Impl& svc, const std::string& id, const std::string& email, bool verified,
                 const std::optional<std::string>& device, std::int64_t now, int status) {
  std::string token = issue_token(svc, id, device, now);
  return json_reply(OJson{{"token", token}, {"user", public_user(id, email, verified)}}, status);
}

struct SignUp;
Reply register_hashed(Ctx& c, SignUp& up);
Reply reset_hashed(Ctx& c, const std::string& id, const std::string& code, const std::string& password);

// The caller holds the store's lock.
void refuse_taken(Ctx& c, const std::string& email) {
  Stmt taken(c.svc.store->raw(), "SELECT 1 FROM users WHERE email = ?1");
  if (taken.text(1, email).step()) fail(409, "An account with this email already exists.", "EMAIL_TAKEN");
}

// What a request reserved of its budgets before its hash, kept with its work while it waits for
// a slot. Its outcome keeps what comes true and gives back the rest; whatever is still held when
// the work ends without one (its request closed while it waited) is given back here.
struct Reserved {
  Reservations held;
  Reserved() = default;
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  ~Reserved() { give_back_all(held); }
  void keep_all() { held.clear(); }
};

// A sign-up past its cheap refusals and budgets.
struct SignUp : Reserved {
  std::string email;
  std::string password;
  // held[0]: the client's sign-up (kept also for a taken address); held[1]: everyone's.
};

Reply register_account(Ctx& c) {
  Json body = c.body_object();
  std::string email = normalise_email(req_string(body, "email", 254));
  std::string password = req_string(body, "password", 1024, true);
  if (!valid_email(email)) fail(400, "Enter a valid email address.", "INVALID_EMAIL");
  check_password(password);
  // Every sign-up from a client counts against its share of mail, also one for a taken address,
  // so neither a flood of new accounts nor a search for taken addresses runs unbounded.
  auto up = std::make_shared<SignUp>();
  up->held.resize(2);
  if (std::int64_t wait = c.svc.guards->mails_client.try_spend(client_of(c), c.now, &up->held[0])) {
    too_many(kSignUpsHeldBack, wait);
  }
  {
    // The cheap refusal comes before the expensive hash; an address taken costs only the client.
    auto lock = c.svc.store->lock();
    try {
      refuse_taken(c, email);
    } catch (const ApiError&) {
      up->keep_all();
      throw;
    }
  }
  // New accounts from every client together are bounded too, so no number of addresses makes the
  // accounts (and their mail) grow without end. Given back when no account comes of it.
  if (std::int64_t wait = c.svc.guards->sign_ups_all.try_spend("", c.now, &up->held[1])) {
    up->keep_all();  // the client's sign-up counts
    too_many("The service takes no more sign-ups for now. Try again later.", wait);
  }
  up->email = std::move(email);
  up->password = std::move(password);
  return with_hash_slot(c, [up](Ctx& turn) { return register_hashed(turn, *up); });
}

// A sign-up past its cheap refusals and budgets: the hash, then the account. A sign-up refused
// for a taken address gives back everyone's share and keeps the client's; one that fails (a 503
// for the hash, a full disk) gives back both.
Reply register_hashed(Ctx& c, SignUp& up) {
  std::optional<Reply> reply;
  std::string id = random_hex_id();
  std::string code;
  try {
    std::string hash = hash_password(c.svc, up.password);
    auto lock = c.svc.store->lock();
    refuse_taken(c, up.email);  // taken while the hash ran
    reply = c.svc.store->transaction([&] {
      Stmt(c.svc.store->raw(),
           "INSERT INTO users (id, email, password_hash, email_verified, max_devices, created_at) "
           "VALUES (?1, ?2, ?3, 0, ?4, ?5)")
          .text(1, id)
          .text(2, up.email)
          .text(3, hash)
          .integer(4, c.svc.options.default_max_devices)
          .integer(5, c.now)
          .run();
      code = new_code(c.svc, id, "verify-email", c.now);
      return auth_reply(c.svc, id, up.email, false, device_header(c), c.now, 201);
    });
  } catch (const ApiError& e) {
    if (e.status < 500) {
      up.held[1].give_back();
      up.keep_all();
    } else {
      give_back_all(up.held);
    }
    throw;
  } catch (...) {
    give_back_all(up.held);
    throw;
  }
  up.keep_all();
  // Mailed only once the account is committed: a sign-up rolled back (a full disk) mails nothing.
  // The client's share was spent above; past the address's, the code waits for a new request.
  // The mail counts in the new account's own share of verification mail too.
  const Charge charges[] = {{c.svc.guards->mails, up.email + "\n" + client_of(c)},
                            {c.svc.guards->mails_address, up.email},
                            {c.svc.guards->mails, "verify-email\n" + id}};
  if (try_spend_all(charges, c.now) == 0) c.svc.send_mail(up.email, "verify-email", code, c.svc.options.code_ttl_ms);
  return std::move(*reply);
}

// What a sign-in found and reserved before its hash.
struct SignIn : Reserved {
  std::optional<std::string> id;  // the account, when the address has one
  std::string hash;
  std::string email;
  std::string password;
  bool verified = false;
  std::optional<std::string> device;
  std::vector<Charge> both;  // the failures reserved, then the successes; `held` in that order
  std::size_t failing = 0;
};
Reply login_hashed(Ctx& c, SignIn& in);

Reply login(Ctx& c) {
  Json body = c.body_object();
  auto in = std::make_shared<SignIn>();
  in->email = normalise_email(req_string(body, "email", 254, true));
  in->password = req_string(body, "password", 1024, true);
  in->device = device_header(c);
  bool known = false;
  {
    auto lease = c.svc.store->read();
    Stmt st(c.svc.store->raw(), "SELECT id, password_hash, email_verified FROM users WHERE email = ?1");
    if (st.text(1, in->email).step()) {
      in->id = st.col_text(0);
      in->hash = st.col_text(1);
      in->verified = st.col_int(2) != 0;
      known = known_device(c.svc, *in->id, in->device);
    }
  }
  // Every sign-in reserves a failure before its hash runs, so that parallel guesses count in full,
  // and a success, so that a burst of right passwords runs no more hashes than the account's and
  // the client's rates. An anonymous sign-in reserves its failure per address from this client,
  // per address from every client (more than one client reaches alone) and per client; a device
  // that signed in to the account before has budgets of its own, so that nobody else's guessing
  // holds its owner back, and its client a table of its own for such sign-ins, so that known
  // devices of many accounts from one network hash no more than that. The outcome gives back the
  // reservation that did not come true, and a sign-in without an outcome (503) all of them.
  Guards& guards = *c.svc.guards;
  const std::string client = client_of(c);
  std::string key = known ? *in->id + "\n" + *in->device : std::string();
  in->both = known ? std::vector<Charge>{{guards.login_device, key},
                                         {guards.sign_ins_device, key},
                                         {guards.sign_ins_known_client, client}}
                   : std::vector<Charge>{{guards.login_pair, in->email + "\n" + client},
                                         {guards.login_address, in->email},
                                         {guards.login_client, client},
                                         {guards.sign_ins_address, in->email},
                                         {guards.sign_ins_client, client}};
  in->failing = known ? 1 : 3;
  if (std::int64_t wait = try_spend_all(in->both, c.now, &in->held)) {
    std::int64_t minutes = (wait + 59'999) / 60'000;
    too_many("Too many sign-in attempts. Try again in " + std::to_string(minutes) +
                 (minutes == 1 ? " minute." : " minutes."),
             wait);
  }
  return with_hash_slot(c, [in](Ctx& turn) { return login_hashed(turn, *in); });
}

// A sign-in past its budgets: the hash, then the outcome gives back the reservation that did not
// come true.
Reply login_hashed(Ctx& c, SignIn& in) {
  auto failures = std::span(in.held).first(in.failing);
  auto successes = std::span(in.held).subspan(in.failing);
  bool ok = false;
  try {
    ok = password_matches(c.svc, in.id ? &in.hash : nullptr, in.password) && in.id;
  } catch (...) {
    give_back_all(in.held);  // nothing was checked: neither a failure nor a success
    throw;
  }
  if (!ok) {
    give_back_all(successes);
    in.keep_all();
    fail(401, "Wrong email or password.", "INVALID_CREDENTIALS");
  }
  // A right password clears the failures of its pair (or device) and gives back the others.
  in.both.front().budget.forget(in.both.front().key);
  give_back_all(failures);
  try {
    auto lock = c.svc.store->lock();
    Reply reply = auth_reply(c.svc, *in.id, in.email, in.verified, in.device, c.now, 200);
    in.keep_all();
    return reply;
  } catch (...) {
    give_back_all(successes);  // no session came of it
    throw;
  }
}

Reply me(Ctx& c) {
  return json_reply(OJson{{"user", public_user(c.me().id, c.me().email, c.me().email_verified)}});
}

Reply delete_me(Ctx& c) {
  auto lock = c.svc.store->lock();
  const std::string& id = c.me().id;
  c.svc.store->transaction([&] {
    auto run = [&](const char* sql) { Stmt(c.svc.store->raw(), sql).text(1, id).run(); };
    Stmt(c.svc.store->raw(), "UPDATE users SET email = NULL, password_hash = '', deleted_at = ?2 WHERE id = ?1")
        .text(1, id)
        .integer(2, c.now)
        .run();
    run("DELETE FROM devices WHERE user_id = ?1");
    run("DELETE FROM codes WHERE user_id = ?1");
    run("DELETE FROM onboarding WHERE user_id = ?1");
    run("DELETE FROM feedback_votes WHERE user_id = ?1");
    run("DELETE FROM feedback_reports WHERE user_id = ?1");
    run("DELETE FROM feedback_votes WHERE feedback_id IN (SELECT id FROM feedback WHERE user_id = ?1)");
    run("DELETE FROM feedback WHERE user_id = ?1");
    run("DELETE FROM focus_events WHERE user_id = ?1");
    run("UPDATE invites SET status = 'cancelled' WHERE user_id = ?1 AND status = 'pending'");
    Stmt(c.svc.store->raw(), "UPDATE room_members SET left_at = ?2 WHERE user_id = ?1 AND left_at IS NULL")
        .text(1, id)
        .integer(2, c.now)
        .run();
  });
  return json_reply(Json::object());
}

Reply verify_email(Ctx& c) {
  Json body = c.body_object();
  std::string code = trim_ws(req_string(body, "code", 64, true));
  auto lock = c.svc.store->lock();
  if (c.me().email_verified) return json_reply(OJson{{"alreadyVerified", true}, {"email", c.me().email}});
  // Only a token of the account reaches its code: its guesses have the account's own budget.
  const Charge own[] = {{c.svc.guards->code_guesses, "verify-email\n" + c.me().id}};
  check_code(c, c.me().id, "verify-email", code, own);
  use_code(c.svc, c.me().id, "verify-email");
  Stmt(c.svc.store->raw(), "UPDATE users SET email_verified = 1 WHERE id = ?1").text(1, c.me().id).run();
  return json_reply(OJson{{"alreadyVerified", false}, {"email", c.me().email}});
}

Reply verify_email_request(Ctx& c) {
  c.body_object();
  auto lock = c.svc.store->lock();
  if (c.me().email_verified) return json_reply(OJson{{"alreadyVerified", true}, {"email", c.me().email}});
  // Asked with a token of the account: the account's own share, which no anonymous sign-up or
  // reset request elsewhere uses up.
  const Charge own[] = {{c.svc.guards->mails, "verify-email\n" + c.me().id}};
  if (std::int64_t wait = try_spend_all(own, c.now)) too_many(kMailHeldBack, wait);
  std::string code = new_code(c.svc, c.me().id, "verify-email", c.now);
  c.svc.send_mail(c.me().email, "verify-email", code, c.svc.options.code_ttl_ms);
  return json_reply(OJson{{"alreadyVerified", false},
                          {"email", c.me().email},
                          {"expiresInMinutes", c.svc.options.code_ttl_ms / 60000}});
}

// Always 204, so the reply never tells whether an address has an account, nor whether its share
// of mail is used up: past that share, nothing more is mailed. The shares are per address and
// client besides the address's wider one, so another client's requests leave the owner's reset
// mail its own share; a device that has signed in to the account has a share of its own. While
// a reset code is live, the same code is mailed again: nobody else's request makes the owner's
// code stale.
Reply reset_request(Ctx& c) {
  Json body = c.body_object();
  std::string email = normalise_email(req_string(body, "email", 254, true));
  auto device = device_header(c);
  auto lock = c.svc.store->lock();
  Stmt st(c.svc.store->raw(), "SELECT id FROM users WHERE email = ?1");
  if (!st.text(1, email).step()) return Reply{204, ""};
  std::string id = st.col_text(0);
  std::int64_t wait = 0;
  if (known_device(c.svc, id, device)) {
    const Charge own[] = {{c.svc.guards->mails, "password-reset\n" + id + "\n" + *device}};
    wait = try_spend_all(own, c.now);
  } else {
    wait = spend_mail(c, email);
  }
  if (wait == 0) {
    auto live = live_code(c.svc, id, "password-reset", c.now);
    std::string code = live && live->attempts < c.svc.options.limits.code_guesses_per_code
                           ? live->code
                           : new_code(c.svc, id, "password-reset", c.now);
    c.svc.send_mail(email, "password-reset", code, c.svc.options.code_ttl_ms);
  }
  return Reply{204, ""};
}

// Completes a reset with the mailed code; every session of the account ends with it.
Reply reset_password(Ctx& c) {
  Json body = c.body_object();
  std::string email = normalise_email(req_string(body, "email", 254, true));
  std::string code = trim_ws(req_string(body, "code", 64, true));
  std::string password = req_string(body, "password", 1024, true);
  check_password(password);
  std::optional<std::string> user_id;
  {
    // The address and the code are checked before the expensive hash runs.
    auto lock = c.svc.store->lock();
    Stmt st(c.svc.store->raw(), "SELECT id FROM users WHERE email = ?1");
    if (st.text(1, email).step()) user_id = st.col_text(0);
    auto device = device_header(c);
    if (user_id && known_device(c.svc, *user_id, device)) {
      const Charge own[] = {{c.svc.guards->code_guesses, "password-reset\n" + *user_id + "\n" + *device}};
      check_code(c, user_id, "password-reset", code, own);
    } else {
      check_code(c, user_id, "password-reset", code, anonymous_guesses(c, email, "password-reset"));
    }
  }
  return with_hash_slot(c, [code, password, id = *user_id](Ctx& turn) { return reset_hashed(turn, id, code, password); });
}

// A reset past its code's check: the hash, then the new password.
Reply reset_hashed(Ctx& c, const std::string& id, const std::string& code, const std::string& password) {
  std::string hash = hash_password(c.svc, password);
  auto lock = c.svc.store->lock();
  // Used, replaced or expired while the hash ran.
  auto live = live_code(c.svc, id, "password-reset", c.now);
  if (!live || live->attempts >= c.svc.options.limits.code_guesses_per_code || !same_code(live->code, code)) {
    fail(400, kNoLiveCode, "CODE_EXPIRED");
  }
  c.svc.store->transaction([&] {
    use_code(c.svc, id, "password-reset");
    Stmt(c.svc.store->raw(), "UPDATE users SET password_hash = ?2 WHERE id = ?1").text(1, id).text(2, hash).run();
    Stmt(c.svc.store->raw(), "UPDATE tokens SET revoked = 1 WHERE user_id = ?1").text(1, id).run();
  });
  return json_reply(Json::object());
}

Reply register_device(Ctx& c) {
  Json body = c.body_object();
  std::string device_id = req_string(body, "deviceId", 200);
  if (!valid_device_id(device_id)) bad_request("deviceId may hold only letters, digits, '-', '.' and '_'");
  std::string name = req_string(body, "name", 200);
  std::string platform = req_string(body, "platform", 40);
  std::string kind = req_string(body, "kind", 40);
  auto model = opt_string(body, "model", 200);
  auto os_version = opt_string(body, "osVersion", 200);
  auto app_version = opt_string(body, "appVersion", 200);
  auto lock = c.svc.store->lock();
  return c.svc.store->transaction([&] {
    Stmt existing(c.svc.store->raw(), "SELECT id FROM devices WHERE user_id = ?1 AND device_id = ?2");
    bool known = existing.text(1, c.me().id).text(2, device_id).step();
    if (known) {
      Stmt(c.svc.store->raw(),
           "UPDATE devices SET name = ?3, platform = ?4, kind = ?5, model = ?6, os_version = ?7, app_version = ?8, "
           "last_seen_at = ?9 WHERE user_id = ?1 AND device_id = ?2")
          .text(1, c.me().id)
          .text(2, device_id)
          .text(3, name)
          .text(4, platform)
          .text(5, kind)
          .opt_text(6, model)
          .opt_text(7, os_version)
          .opt_text(8, app_version)
          .integer(9, c.now)
          .run();
      return json_reply(Json::object());
    }
    Stmt limit(c.svc.store->raw(),
               "SELECT u.max_devices, (SELECT COUNT(*) FROM devices d WHERE d.user_id = u.id) FROM users u "
               "WHERE u.id = ?1");
    limit.text(1, c.me().id).step();
    if (limit.col_int(0) >= 0 && limit.col_int(1) >= limit.col_int(0)) {
      fail(409, "This account has no free device slot. Remove a device first.", "DEVICE_LIMIT_REACHED");
    }
    Stmt(c.svc.store->raw(),
         "INSERT INTO devices (id, user_id, device_id, name, platform, kind, model, os_version, app_version, "
         "created_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)")
        .text(1, random_hex_id())
        .text(2, c.me().id)
        .text(3, device_id)
        .text(4, name)
        .text(5, platform)
        .text(6, kind)
        .opt_text(7, model)
        .opt_text(8, os_version)
        .opt_text(9, app_version)
        .integer(10, c.now)
        .run();
    return json_reply(Json::object(), 201);
  });
}

Reply list_devices(Ctx& c) {
  auto lease = c.svc.store->read();
  Stmt st(c.svc.store->raw(),
          "SELECT id, device_id, name, platform, kind, model, os_version, app_version, created_at, last_seen_at "
          "FROM devices WHERE user_id = ?1 ORDER BY created_at, rowid");
  st.text(1, c.me().id);
  Json devices = Json::array();
  while (st.step()) {
    std::string device_id = st.col_text(1);
    devices.push_back(Json{{"id", st.col_text(0)},
                           {"deviceId", device_id},
                           {"name", st.col_text(2)},
                           {"platform", st.col_text(3)},
                           {"kind", st.col_text(4)},
                           {"model", opt_json(st.col_opt_text(5))},
                           {"osVersion", opt_json(st.col_opt_text(6))},
                           {"appVersion", opt_json(st.col_opt_text(7))},
                           {"createdAt", iso_time(st.col_int(8))},
                           {"lastSeenAt", iso_time(st.col_int(9))},
                           {"isCurrent", c.me().token_device_id == device_id}});
  }
  Stmt max(c.svc.store->raw(), "SELECT max_devices FROM users WHERE id = ?1");
  max.text(1, c.me().id).step();
  Json limit = max.col_int(0) >= 0 ? Json(max.col_int(0)) : Json(nullptr);
  return json_reply(Json{{"devices", devices}, {"max", limit}});
}

Reply remove_device(Ctx& c) {
  const std::string& key = c.params[0];
  auto lock = c.svc.store->lock();
  return c.svc.store->transaction([&] {
    Stmt st(c.svc.store->raw(), "SELECT device_id FROM devices WHERE user_id = ?1 AND (device_id = ?2 OR id = ?2)");
    if (!st.text(1, c.me().id).text(2, key).step()) fail(404, "No such device.", "DEVICE_NOT_FOUND");
    std::string device_id = st.col_text(0);
    Stmt(c.svc.store->raw(), "DELETE FROM devices WHERE user_id = ?1 AND device_id = ?2")
        .text(1, c.me().id)
        .text(2, device_id)
        .run();
    // Invitations waiting for the removed device can no longer be delivered.
    Stmt(c.svc.store->raw(),
         "UPDATE invites SET status = 'cancelled' WHERE user_id = ?1 AND target_device_id = ?2 AND status = 'pending'")
        .text(1, c.me().id)
        .text(2, device_id)
        .run();
    return json_reply(Json::object());
  });
}

}  // namespace

std::optional<Reply> resume_hash_work(Ctx& c) {
  std::shared_ptr<Front::Held> held = Front::held();
  if (!held || !held->note) return std::nullopt;
  auto pending = std::static_pointer_cast<PendingHash>(held->note);
  if (pending->settled) return std::nullopt;
  pending->settled = true;
  return run_hash_work(c, pending->gate.settle(pending->ticket), pending->ticket->client, pending->work);
}

const std::vector<Route>& account_routes() {
  static const std::vector<Route> routes{
      {"POST", {"auth", "register"}, Access::open, register_account},
      {"POST", {"auth", "login"}, Access::open, login},
      {"POST", {"auth", "verify-email"}, Access::token, verify_email},
      {"POST", {"auth", "verify-email", "request"}, Access::token, verify_email_request},
      {"POST", {"auth", "password", "reset-request"}, Access::open, reset_request},
      {"POST", {"auth", "password", "reset"}, Access::open, reset_password},
      {"GET", {"me"}, Access::token, me},
      {"DELETE", {"me"}, Access::token, delete_me},
      {"POST", {"devices"}, Access::token, register_device},
      {"GET", {"devices"}, Access::token, list_devices},
      {"DELETE", {"devices", ":id"}, Access::token, remove_device},
  };
  return routes;
}

std::expected<SeededUser, std::string> Service::seed_user(const std::string& email_in, const std::string& password,
                                                          bool verified, std::optional<int> max_devices) {
  std::string email = normalise_email(email_in);
  if (!valid_email(email)) return std::unexpected("not a valid email address: " + email_in);
  Impl& svc = *impl_;
  std::int64_t now = svc.now();
  try {
    std::string hash = hash_password(svc, password);
    auto lock = svc.store->lock();
    return svc.store->transaction([&] {
      Stmt st(svc.store->raw(), "SELECT id FROM users WHERE email = ?1");
      std::string id;
      if (st.text(1, email).step()) {
        id = st.col_text(0);
        Stmt(svc.store->raw(), "UPDATE users SET email_verified = ?2, password_hash = ?3 WHERE id = ?1")
            .text(1, id)
            .integer(2, verified ? 1 : 0)
            .text(3, hash)
            .run();
      } else {
        id = random_hex_id();
        Stmt(svc.store->raw(),
             "INSERT INTO users (id, email, password_hash, email_verified, max_devices, created_at) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
            .text(1, id)
            .text(2, email)
            .text(3, hash)
            .integer(4, verified ? 1 : 0)
            .integer(5, svc.options.default_max_devices)
            .integer(6, now)
            .run();
      }
      if (max_devices) {
        Stmt(svc.store->raw(), "UPDATE users SET max_devices = ?2 WHERE id = ?1").text(1, id).integer(2, *max_devices).run();
      }
      return SeededUser{id, email, issue_token(svc, id, std::nullopt, now)};
    });
  } catch (const ApiError& e) {
    return std::unexpected(e.message);
  } catch (const StoreError& e) {
    return std::unexpected(e.what());
  }
}

int Service::revoke_tokens_of(const std::string& email) {
  auto lock = impl_->store->lock();
  return Stmt(impl_->store->raw(),
              "UPDATE tokens SET revoked = 1 WHERE revoked = 0 AND user_id IN (SELECT id FROM users WHERE email = ?1)")
      .text(1, normalise_email(email))
      .run();
}

bool Service::revoke_token(const std::string& token) {
  auto lock = impl_->store->lock();
  return Stmt(impl_->store->raw(), "UPDATE tokens SET revoked = 1 WHERE hash = ?1 AND revoked = 0")
             .text(1, hash_token(token))
             .run() > 0;
}

}  // namespace kelvane_cloud
