"""halvesta-tool through the real stack (tools/vtoken, pcscd, our module), one group per run:

  test_tool.py GROUP    with HALVESTA_BUILD_DIR set; GROUP is commands, errors, prompt, factory
                        or cd.

Each group but factory formats the token first. The tool runs as its own process; its JSON is parsed and its
exit status checked. Failures are listed; the exit code is 1 when any case failed."""
import hashlib
import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mgrlib"))
import material  # noqa: E402

BUILD = os.environ.get("HALVESTA_BUILD_DIR", "build/release")
TOOL = os.path.join(BUILD, "tools", "halvesta-tool", "halvesta-tool")
MODULE = os.path.join(BUILD, "pkcs11", "libhalvesta_pkcs11.so")
SO_PIN = "so-secret-1"
USER_PIN = "user-pin-1234"
WORK = tempfile.mkdtemp(prefix="halvesta-tool-test-")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def tool(*args, env=None, stdin=subprocess.DEVNULL):
    """Runs the tool without a terminal; (status, stdout, stderr)."""
    full = dict(os.environ)
    for k in ("HALVESTA_PIN", "HALVESTA_SO_PIN", "HALVESTA_NEW_PIN", "HALVESTA_NEW_SO_PIN",
              "HALVESTA_P12_PASSWORD"):
        full.pop(k, None)
    full.update(env or {})
    r = subprocess.run([TOOL, *args], env=full, stdin=stdin, capture_output=True, text=True,
                       start_new_session=True)
    return r.returncode, r.stdout, r.stderr


def ok_json(*args, env=None):
    status, out, err = tool("--json", *args, env=env)
    check(status == 0, f"{' '.join(args)} --json: status {status}: {err}")
    try:
        return json.loads(out)
    except ValueError:
        check(False, f"{' '.join(args)} --json: not JSON: {out!r}")
        return {}


def ok_text(*args, env=None):
    status, out, err = tool(*args, env=env)
    check(status == 0, f"{' '.join(args)}: status {status}: {err}")
    return out


def certutil_env():
    """certutil loads the registered module; a sanitizer build's needs its runtime first."""
    env = dict(os.environ)
    if os.environ.get("HALVESTA_TOOL_TEST_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["HALVESTA_TOOL_TEST_PRELOAD"]
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def fresh():
    ok_text("token", "format", "--yes", "--label", "tooltest", "--new-so-pin", SO_PIN,
            "--new-pin", "default-pin-1")
    ok_text("token", "change-pin", "--pin", "default-pin-1", "--new-pin", USER_PIN)


# ---- groups ----------------------------------------------------------------------------------

def group_commands():
    files = material.make(os.path.join(WORK, "files"))
    pin = {"HALVESTA_PIN": USER_PIN}

    # Each reading subcommand in both forms: the JSON parsed, the text showing the same values.
    listing = ok_json("token", "list")
    check(len(listing.get("tokens", [])) == 1 and listing["tokens"][0]["index"] == 0,
          f"token list: {listing}")
    serial = listing["tokens"][0]["serial"]
    check(f"serial: {serial}" in ok_text("token", "list"), "token list text")
    formatted = ok_json("token", "format", "--yes", "--label", "tooltest", "--new-so-pin", SO_PIN,
                        "--new-pin", "default-pin-1", "--user-tries", "9", "--restricted", "no")
    check(formatted == {"formatted": True, "label": "tooltest"}, f"format: {formatted}")
    state = ok_json("token", "pin-state", "--token", serial)
    check(state["user_pin"] == {"tries_left": 9, "max_tries": 9, "locked": False, "default": True},
          f"pin-state after format: {state}")
    check("default: yes" in ok_text("token", "pin-state"), "pin-state text")
    changed = ok_json("token", "change-pin", "--new-pin", USER_PIN,
                      env={"HALVESTA_PIN": "default-pin-1"})
    check(changed == {"changed": "user_pin"}, f"change-pin: {changed}")
    check(ok_json("token", "set-label", "label \"quoted\" \\ ok", env=pin)["label"] ==
          "label \"quoted\" \\ ok", "set-label with quotes and a backslash")
    # After "--" a word starting with dashes is an argument.
    check(ok_json("token", "set-label", "--pin", USER_PIN, "--", "--dashes")["label"] == "--dashes",
          "set-label after --")
    check(ok_json("token", "set-label", "label \"quoted\" \\ ok", env=pin)["label"] ==
          "label \"quoted\" \\ ok", "set-label again")
    info = ok_json("token", "info", "--token", "0")
    token = info.get("token", {})
    check(token.get("serial") == serial and token.get("label") == "label \"quoted\" \\ ok" and
          token.get("initialised") is True and token.get("user_pin_min") == 8 and
          info["user_pin"]["default"] is False, f"token info: {info}")
    text = ok_text("token", "info")
    check(f"serial: {serial}" in text and "initialised: yes" in text, f"token info text: {text}")

    # Containers.
    check(ok_json("container", "create", "box", env=pin) == {"created": "box"}, "container create")
    check("created: spare" in ok_text("container", "create", "spare", "--pin", USER_PIN),
          "container create text")
    # PKCS #12 with its key into a signature half, an X.509 certificate without a key.
    imported = ok_json("cert", "import", os.path.join(files, "rsa2048.p12"), "--container", "mail",
                       "--spec", "signature",
                       env={**pin, "HALVESTA_P12_PASSWORD": material.PASSWORD})
    check(imported.get("with_key") is True and imported.get("spec") == "signature" and
          imported.get("certificates") == [
              {"number": 1, "kind": "ca", "placed": "standalone"},
              {"number": 2, "kind": "root", "placed": "standalone"}],
          f"import p12 with its chain: {imported}")
    # The root already stands alone (from the chain): nothing is added.
    check("with_key: no" in ok_text("cert", "import", os.path.join(files, "root.cer"), env=pin),
          "import a root certificate stand-alone")
    containers = ok_json("container", "list")["containers"]
    names = {c["name"]: c for c in containers}
    check(sorted(names) == ["box", "mail", "spare"], f"container list: {containers}")
    check(names.get("mail", {}).get("signature") == {"key": "rsa", "bits": 2048,
                                                      "certificate": True},
          f"mail's signature half: {names.get('mail')}")
    check(names.get("box", {}).get("exchange") == {"key": None, "certificate": False},
          f"box is empty: {names.get('box')}")
    check("- name: mail" in ok_text("container", "list"), "container list text")
    certs = ok_json("cert", "list")["certificates"]
    check(len(certs) == 3 and certs[0].get("container") == "mail" and
          "user rsa2048" in certs[0].get("subject", "") and certs[0].get("kind") == "end-entity" and
          [c.get("standalone") for c in certs[1:]] == [0, 1] and
          sorted((c.get("kind"), c.get("subject", "").split(",")[0]) for c in certs[1:]) ==
          [("ca", "CN=Test CA"), ("root", "CN=Test Root")], f"cert list: {certs}")
    check("user rsa2048" in ok_text("cert", "list"), "cert list text")
    shown = ok_json("cert", "show", "--container", "mail", "--spec", "signature", "--pem")
    c = shown.get("certificate", {})
    check(c.get("serial") == "0A" and c.get("version") == 3 and
          c.get("der_length") == len(material.der(files, "rsa2048.cer")) and
          c.get("pem", "").startswith("-----BEGIN CERTIFICATE-----\n"), f"cert show: {shown}")
    check("subject: " in ok_text("cert", "show", "--standalone", "0"), "cert show text")
    # Export in both forms equals the file openssl made.
    for form, name in (("der", "out.der"), ("pem", "out.pem")):
        path = os.path.join(WORK, name)
        done = ok_json("cert", "export", "--container", "mail", "--spec", "signature", "--out",
                       path, "--format", form)
        check(done.get("written") == path, f"export {form}: {done}")
    check(open(os.path.join(WORK, "out.der"), "rb").read() == material.der(files, "rsa2048.cer"),
          "exported DER is the certificate")
    pem_der = subprocess.run(["openssl", "x509", "-in", os.path.join(WORK, "out.pem"), "-outform",
                              "DER"], capture_output=True).stdout
    check(pem_der == material.der(files, "rsa2048.cer"), "exported PEM is the certificate")
    check("written: " in ok_text("cert", "export", "--standalone", "0", "--out",
                                 os.path.join(WORK, "root.pem")), "export text")
    # The certificate store, in a scratch database.
    store = {"HALVESTA_NSSDB": os.path.join(WORK, "nssdb")}
    reg = ok_json("cert", "register", "--container", "mail", "--spec", "signature", "--provider",
                  "Tool Test", env=store)
    check(reg == {"registered": "mail", "spec": "signature", "provider": "Tool Test"},
          f"register: {reg}")
    certutil = subprocess.run(["certutil", "-L", "-d", "sql:" + store["HALVESTA_NSSDB"]],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=certutil_env())
    check("Tool Test" in certutil.stdout,
          f"registered certificate in the store: {certutil.stdout} {certutil.stderr}")
    check("unregistered: Tool Test" in ok_text("cert", "unregister", "--provider", "Tool Test",
                                               env=store), "unregister text")
    listed = subprocess.run(["certutil", "-L", "-d", "sql:" + store["HALVESTA_NSSDB"]],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            env=certutil_env()).stdout
    check("Tool Test" not in listed, f"unregistered: {listed}")
    # Deleting.
    for _ in range(2):
        check(ok_json("cert", "delete", "--standalone", "0", env=pin) ==
              {"standalone": 0, "deleted": True}, "cert delete stand-alone")
    check("deleted: yes" in ok_text("cert", "delete", "--container", "mail", "--spec",
                                    "signature", env=pin), "cert delete in a container")
    check(ok_json("cert", "list")["certificates"] == [], "no certificates left")
    # PKCS #7 bundles, PEM and DER: the CA and the root stand alone; a bundle holding the user's
    # certificate too puts that one back beside its key (mail's signature half kept its key).
    subprocess.run(["openssl", "crl2pkcs7", "-nocrl", "-certfile", "rsa2048.pem", "-certfile",
                    "chain.pem", "-out", "full.p7b"], cwd=files, check=True)
    standalone_kinds = lambda: sorted(c.get("kind") for c in ok_json("cert", "list")["certificates"]
                                      if "standalone" in c)
    for name, form in (("chain.p7b", "json"), ("chain.der.p7b", "text"), ("full.p7b", "json")):
        path = os.path.join(files, name)
        if form == "json":
            done = ok_json("cert", "import", path, env=pin)
            placed = [(c.get("kind"), c.get("placed")) for c in done.get("certificates", [])]
            expected = [("ca", "standalone"), ("root", "standalone")]
            if name == "full.p7b":
                expected.insert(0, ("end-entity", "container of its key"))
            check(placed == expected and done.get("imported") == path, f"import {name}: {done}")
        else:
            text = ok_text("cert", "import", path, env=pin)
            check(text.count("placed: standalone") == 2 and "kind: root" in text and
                  "kind: ca" in text, f"import {name} text: {text}")
        check(standalone_kinds() == ["ca", "root"], f"{name}: the CA and the root stand alone")
        if name == "full.p7b":
            certs = ok_json("cert", "list")["certificates"]
            check(certs[0].get("container") == "mail" and certs[0].get("spec") == "signature" and
                  "user rsa2048" in certs[0].get("subject", ""), f"{name}: back beside its key")
            ok_json("cert", "delete", "--container", "mail", "--spec", "signature", env=pin)
        for _ in range(2):
            ok_json("cert", "delete", "--standalone", "0", env=pin)
    check(ok_json("cert", "list")["certificates"] == [], "no certificates left after the bundles")
    check(ok_json("container", "delete", "box", env=pin) == {"deleted": "box"}, "container delete")
    check("deleted: spare" in ok_text("container", "delete", "spare", env=pin),
          "container delete text")

    # PINs: SO PIN change, unblocking with the SO PIN, remote unblocking.
    check(ok_json("token", "change-pin", "--so", "--so-pin", SO_PIN, "--new-pin", "so-secret-2") ==
          {"changed": "so_pin"}, "change the SO PIN")
    block_user_pin()
    check(ok_json("token", "pin-state")["user_pin"]["locked"] is True, "user PIN blocked")
    check(ok_json("token", "unblock", "--so-pin", "so-secret-2", "--new-pin", "user-pin-5678") ==
          {"unblocked": True}, "unblock")
    check(ok_json("token", "pin-state")["user_pin"]["locked"] is False, "unblocked")
    block_user_pin()
    challenge = ok_json("token", "challenge").get("challenge", "")
    check(len(challenge) == 32, f"challenge: {challenge}")
    check("challenge: " in ok_text("token", "challenge"), "challenge text")
    challenge = ok_json("token", "challenge").get("challenge", "")
    key = hashlib.sha256(b"so-secret-2").digest()[:16].hex()
    response = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-K", key, "-nopad"],
                              input=bytes.fromhex(challenge), capture_output=True).stdout.hex()
    done = ok_json("token", "remote-unblock", "--response", response,
                   env={"HALVESTA_NEW_PIN": "remote-pin-1"})
    check(done == {"unblocked": True}, f"remote-unblock: {done}")
    check("created: after" in ok_text("container", "create", "after", "--pin", "remote-pin-1"),
          "login with the remotely set PIN")


def block_user_pin():
    for _ in range(16):
        status, _, err = tool("container", "create", "x", "--pin", "wrong-pin-0")
        if "0x000003F1" in err:
            return
    check(False, "the user PIN did not block")


def group_errors():
    files = material.make(os.path.join(WORK, "files"))
    fresh()
    p12 = os.path.join(files, "rsa2048.p12")
    empty_p7b = os.path.join(files, "empty.p7b")
    subprocess.run(["openssl", "crl2pkcs7", "-nocrl", "-out", empty_p7b], check=True,
                   stdin=subprocess.DEVNULL)
    # (arguments, environment, status, text on standard error)
    cases = [
        (["token", "set-label", "x" * 33, "--pin", USER_PIN], {}, 1, "0x000003F3"),
        (["token", "set-label", "x" * 32, "--pin", USER_PIN], {}, 1, "0x000003F3"),
        (["token", "format", "--yes", "--label", "y" * 33, "--new-so-pin", SO_PIN, "--new-pin",
          USER_PIN], {}, 1, "0x000003F3"),
        (["token", "change-pin", "--pin", "1234567", "--new-pin", USER_PIN], {}, 1, "0x000003F2"),
        (["token", "change-pin", "--pin", USER_PIN, "--new-pin", "x" * 33], {}, 1, "0x000003F2"),
        (["token", "change-pin", "--pin", "wrong-pin-1", "--new-pin", USER_PIN], {}, 1,
         "0x000003F0"),
        (["cert", "import", os.path.join(WORK, "missing.p12"), "--container", "c", "--password",
          "x", "--pin", USER_PIN], {}, 1, "0x000003F8"),
        (["cert", "import", p12, "--container", "c", "--password", "wrong", "--pin", USER_PIN],
         {}, 1, "0x000003FA"),
        (["cert", "import", os.path.join(files, "ext.cnf"), "--pin", USER_PIN], {}, 1,
         "0x000003F9"),
        (["cert", "import", empty_p7b, "--pin", USER_PIN], {}, 1, "0x000003F6"),
        (["cert", "import", p12, "--type", "p7b", "--pin", USER_PIN], {}, 1, "0x000003F9"),
        (["token", "info", "--token", "3"], {}, 1, "0x000003EE"),
        (["token", "info", "--token", "NO-SUCH-SERIAL"], {}, 1, "0x000003EE"),
        (["token", "info", "--module", os.path.join(WORK, "no-module.so")], {}, 1, "0x000003EC"),
        (["token", "info"], {"HALVESTA_MODULE": os.path.join(WORK, "none.so")}, 1, "0x000003EC"),
        (["container", "create", "nologin", "--pin", "wrong-pin-2"], {}, 1, "0x000003F0"),
        (["container", "delete", "nothere", "--pin", USER_PIN], {}, 1, "0x000003F4"),
        (["cert", "show", "--container", "nothere"], {}, 1, "0x000003F"),
        (["cert", "show", "--standalone", "5"], {}, 1, "0x000003F6"),
        (["token", "info", "--bogus"], {}, 2, "unknown option --bogus"),
        (["token", "frobnicate"], {}, 2, "unknown subcommand"),
        (["token"], {}, 2, "needs a verb"),
        ([], {}, 2, "no subcommand"),
        (["token", "info", "--token"], {}, 2, "needs a value"),
        (["token", "info", "extra"], {}, 2, "no arguments"),
        (["token", "format", "--new-so-pin", SO_PIN, "--new-pin", USER_PIN], {}, 2, "--yes"),
        (["token", "format", "--yes", "--user-tries", "16"], {}, 2, "1 to 15"),
        (["cert", "show", "--container", "a", "--spec", "both"], {}, 2, "--spec"),
        (["cert", "show"], {}, 2, "--standalone"),
        (["cert", "export", "--standalone", "0"], {}, 2, "--out"),
        (["cert", "import", p12, "--pin", USER_PIN], {}, 2, "--container"),
        (["cert", "import", empty_p7b, "--container", "c", "--pin", USER_PIN], {}, 2,
         "no --container"),
        (["token", "remote-unblock", "--response", "abc", "--new-pin", USER_PIN], {}, 2, "32"),
        (["container", "create", "nopin"], {}, 2, "no terminal"),
    ]
    for args, env, status, text in cases:
        got, out, err = tool(*args, env=env)
        check(got == status and text in err, f"{args}: status {got}, stderr {err!r}")
        if status == 1:
            check(err.startswith("halvesta-tool: 0x") and ". (" in err,
                  f"{args}: code and sentence: {err!r}")
            got, out, err = tool(*args, "--json", env=env)
            try:
                e = json.loads(out)["error"]
                check(got == 1 and e["code"] in err and e["message"] in err,
                      f"{args} --json error: {e}")
            except (ValueError, KeyError):
                check(False, f"{args} --json: no error object: {out!r}")
    # Nothing changed by the failed cases.
    check(ok_json("container", "list")["containers"] == [], "failures left no container")
    check(ok_json("token", "info")["token"]["label"] == "tooltest", "failures left the label")
    # The token pulled out: listed as none, and a named one is not found.
    vtoken = os.environ.get("VTOKEN", "")
    if vtoken:
        subprocess.run([vtoken, "remove", "1"], check=True)
        check(ok_json("token", "list") == {"tokens": []}, "no token listed once removed")
        status, _, err = tool("token", "info")
        check(status == 1 and "0x000003EE" in err, f"token info without a token: {status} {err!r}")
        subprocess.run([vtoken, "insert", "1"], check=True)
        for _ in range(100):  # until pcscd shows the card again
            if tool("token", "list", "--json")[1].count("serial") == 1:
                break
            time.sleep(0.1)
        check(ok_json("token", "info")["token"]["label"] == "tooltest", "back after insert")
    else:
        check(False, "VTOKEN is not set: run under tools/vtoken")
    # Help for the program and for every subcommand.
    status, out, _ = tool("--help")
    check(status == 0 and "token list" in out and "cert unregister" in out, "overview help")
    for line in out.splitlines():
        words = line.split()
        if line.startswith("  ") and len(words) >= 2 and words[0] in ("token", "container", "cert"):
            status, text, _ = tool(words[0], words[1], "--help")
            check(status == 0 and text.startswith(f"usage: halvesta-tool {words[0]} {words[1]}"),
                  f"help of {words[0]} {words[1]}: {text!r}")


def pty_run(args, answers):
    """Runs the tool on a new pseudo-terminal, typing each answer after its prompt. While it
    runs, every process's command line is read. (status, everything the terminal showed, seen
    in a command line)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(TOOL, [TOOL, *args])
    shown = b""
    seen = False
    pending = list(answers)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    cmdline = open(f"/proc/{entry}/cmdline", "rb").read()
                except OSError:
                    continue
                if any(a.encode() in cmdline for a in answers):
                    seen = True
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            shown += data
            # One answer per prompt, once the prompt is there (typed-ahead input is dropped
            # when the terminal's echo is switched).
            if pending and shown.count(b"Enter the") > len(answers) - len(pending) and \
                    shown.rstrip().endswith(b":"):
                os.write(fd, pending.pop(0).encode() + b"\n")
    else:
        os.kill(pid, 9)
        check(False, f"{args}: still running after 60 s: {shown!r}")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace"), seen


def group_prompt():
    fresh()
    secret_pins = ["user-pin-1234", "prompted-pin-77"]
    cases = [
        (["container", "create", "typed"], [USER_PIN], "created: typed"),
        (["token", "change-pin"], [USER_PIN, "prompted-pin-77", "prompted-pin-77"],
         "changed: user_pin"),
        (["container", "delete", "typed", "--json"], ["prompted-pin-77"], '"deleted":"typed"'),
    ]
    for args, answers, expected in cases:
        status, shown, seen = pty_run(args, answers)
        check(status == 0 and expected in shown, f"{args}: status {status}, shown {shown!r}")
        check("Enter the" in shown, f"{args}: prompted: {shown!r}")
        for p in secret_pins:
            check(p not in shown, f"{args}: the PIN was shown: {shown!r}")
        check(not seen, f"{args}: the PIN was in a process's command line")
    # A new PIN typed differently the second time changes nothing.
    status, shown, _ = pty_run(["token", "change-pin"], ["prompted-pin-77", "other-pin-1",
                                                         "other-pin-2"])
    check(status == 2 and "differ" in shown, f"new PINs that differ: {status} {shown!r}")
    check("created: kept" in ok_text("container", "create", "kept", "--pin", "prompted-pin-77"),
          "the PIN is unchanged after differing answers")
    # A wrong prompted PIN fails with the library's code, still unseen.
    status, shown, _ = pty_run(["container", "create", "bad"], ["wrong-pin-3"])
    check(status == 1 and "0x000003F0" in shown and "wrong-pin-3" not in shown,
          f"wrong prompted PIN: {status} {shown!r}")


def group_factory():
    """A token fresh from the factory (never formatted): no PINs to describe, said plainly."""
    info = ok_json("token", "info")
    check(info.get("token", {}).get("initialised") is False and info.get("user_pin") is None and
          "never formatted" in info.get("pins", ""), f"token info of a factory token: {info}")
    check("pins: none yet: the token was never formatted" in ok_text("token", "info"),
          "token info text of a factory token")
    status, out, err = tool("token", "pin-state")
    check(status == 1 and err.startswith("halvesta-tool: 0x000003FF: The token was never "
                                         "formatted") and out == "",
          f"pin-state of a factory token: {status} {err!r}")
    status, out, _ = tool("token", "pin-state", "--json")
    try:
        e = json.loads(out)["error"]
        check(status == 1 and e["code"] == "0x000003FF" and "never formatted" in e["message"],
              f"pin-state --json of a factory token: {e}")
    except (ValueError, KeyError):
        check(False, f"pin-state --json of a factory token: {out!r}")
    # Once formatted, the same token has its PIN state.
    fresh()
    check(ok_json("token", "pin-state")["user_pin"]["default"] is False, "formatted: PIN state")


def group_cd():
    """The CD area (run with --cd-sectors 1024): an image written and read back whole, zero-filled
    to the sector; one larger than the area, or with a wrong PIN, writes nothing."""
    fresh()
    info = ok_json("cd", "info")
    check(info == {"sectors": 1024, "sector_size": 2048, "bytes": 1024 * 2048}, f"cd info: {info}")
    iso = os.path.join(WORK, "image.iso")
    data = bytes((i * 7 + (i >> 11)) & 0xFF for i in range(100 * 1024 + 7))
    with open(iso, "wb") as f:
        f.write(data)
    wrote = ok_json("cd", "write", iso, "--pin", USER_PIN)
    check(wrote == {"written": len(data), "sectors": 51}, f"cd write: {wrote}")
    back = os.path.join(WORK, "back.bin")

    def area(sectors=60):
        ok_json("cd", "read", "--out", back, "--sectors", str(sectors))
        with open(back, "rb") as f:
            return f.read()
    check(area() == data + bytes(60 * 2048 - len(data)), "read back, zero-filled")
    before = area(1024)
    too_big = os.path.join(WORK, "big.iso")
    with open(too_big, "wb") as f:
        f.write(b"\x55" * (1024 * 2048 + 1))
    status, _, err = tool("cd", "write", too_big, "--pin", USER_PIN)
    check(status == 1 and "CD area" in err, f"an image larger than the area: {status} {err}")
    status, _, err = tool("cd", "write", iso, "--first", "1000", "--pin", USER_PIN)
    check(status == 1 and "CD area" in err, f"an image past the end: {status} {err}")
    with open(iso, "wb") as f:
        f.write(b"\xAA" * 5000)
    status, _, err = tool("cd", "write", iso, "--pin", "wrong-pin-000")
    check(status == 1, f"a wrong PIN: {status} {err}")
    check(area(1024) == before, "nothing written by the refused writes")


GROUPS = {"commands": group_commands, "errors": group_errors, "prompt": group_prompt,
          "factory": group_factory, "cd": group_cd}

if __name__ == "__main__":
    try:
        GROUPS[sys.argv[1]]()
    finally:
        shutil.rmtree(WORK, True)
    print(f"{len(failures)} failure(s)")
    sys.exit(1 if failures else 0)
