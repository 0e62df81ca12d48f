#!/bin/bash
# Runs inside tools/vtoken with one factory token. OpenSSH with the module as its PKCS#11
# provider, against an RSA-2048 and a P-256 key pair generated on the token:
#   keygen  ssh-keygen -D lists both public keys, the ones pkcs11-tool reads from the token;
#   agent   ssh-add -s loads them into an ssh-agent started here (PIN from an askpass
#           program), ssh-add -L lists them, and ssh logs in through the agent;
#   login   ssh -I logs in to an sshd started here on this run's loopback (its own host key
#           and configuration, the token's keys as the only authorised ones) and runs
#           `echo ok`; with a wrong PIN the login fails, and the token still takes the right
#           PIN afterwards.
#   openssh.sh MODULE keygen|agent|login
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh" "$1" ssh
what="$2"
cd "$work" || exit 1
fresh_token
gen_key rsa:2048 01 || exit 1
gen_key EC:prime256v1 02 || exit 1

# The token's public keys in OpenSSH's format, as plain ssh-keygen converts them.
for id in 01 02; do
  ssh-keygen -i -m PKCS8 -f "$id.pub.pem" >"$id.ssh" 2>/dev/null || bad "$id: ssh-keygen cannot convert"
done
cat 01.ssh 02.ssh >authorized_keys
# same_keys FILE: FILE holds exactly the token's two keys (type and key, comments aside).
same_keys() {
  [ "$(awk '{print $1, $2}' "$1" | sort)" = "$(awk '{print $1, $2}' authorized_keys | sort)" ]
}

# An askpass program that answers with the PIN in $work/pin.
printf '%s\n' "$user_pin" >pin
cat >askpass <<EOF
#!/bin/sh
cat "$work/pin"
EOF
chmod 700 askpass
export SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0

start_sshd() {
  local port i
  port=$(free_port)
  ssh-keygen -q -t ed25519 -N '' -f host_key || { bad "host key"; return 1; }
  cat >sshd_config <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
EOF
  # sshd needs an empty root-owned /run/sshd: a tmpfs /run in a mount namespace of its own.
  unshare -m sh -c 'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd &&
    exec /usr/sbin/sshd -D -e -f "$1"' sh "$work/sshd_config" 2>sshd.log &
  sshd_pid=$!
  cleanups+=("kill $sshd_pid 2>/dev/null")
  for i in $(seq 100); do
    grep -q "Server listening" sshd.log && break
    kill -0 "$sshd_pid" 2>/dev/null || { bad "sshd did not start"; cat sshd.log; return 1; }
    sleep 0.05
  done
  ssh_opts=(-F /dev/null -p "$port" -o BatchMode=no -o StrictHostKeyChecking=no
    -o UserKnownHostsFile="$work/known_hosts" -o PasswordAuthentication=no
    -o KbdInteractiveAuthentication=no -o ConnectTimeout=10)
}
login() { timeout 20 ssh "${ssh_opts[@]}" "$@" "$(id -un)@127.0.0.1" echo ok </dev/null 2>ssh.err; }

case "$what" in
  keygen)
    ssh-keygen -D "$module" >listed 2>keygen.err || { bad "ssh-keygen -D failed"; cat keygen.err; }
    same_keys listed || { bad "ssh-keygen -D lists other keys"; cat listed; }
    expect "ecdsa-sha2-nistp256" "$(cat listed)"
    expect "ssh-rsa" "$(cat listed)"
    ;;
  agent)
    eval "$(ssh-agent -s -a "$work/agent.sock" -P "$(dirname "$module")/*")" >/dev/null ||
      { bad "ssh-agent"; exit 1; }
    cleanups+=("kill $SSH_AGENT_PID 2>/dev/null")
    out=$(timeout 20 ssh-add -s "$module" </dev/null 2>&1)
    expect "Card added: $module" "$out"
    ssh-add -L >listed 2>&1 || bad "ssh-add -L"
    same_keys listed || { bad "the agent holds other keys"; cat listed; }
    start_sshd || exit 1
    [ "$(login -o IdentityAgent="$SSH_AUTH_SOCK")" = ok ] ||
      { bad "login through the agent failed"; cat ssh.err sshd.log; }
    out=$(ssh-add -e "$module" 2>&1)
    expect "Card removed: $module" "$out"
    [ "$(ssh-add -L 2>&1)" = "The agent has no identities." ] || bad "the agent kept keys"
    ;;
  login)
    start_sshd || exit 1
    [ "$(login -I "$module" -o IdentityAgent=none)" = ok ] ||
      { bad "login with the token's keys failed"; cat ssh.err sshd.log; }
    grep -q "Accepted publickey for $(id -un)" sshd.log || bad "sshd did not accept a token key"
    # Each of the two keys alone, by the key file naming it.
    for id in 01 02; do
      [ "$(login -I "$module" -o IdentityAgent=none -o IdentitiesOnly=yes -i "$id.ssh")" = ok ] ||
        { bad "login with key $id alone failed"; cat ssh.err; }
    done
    grep -q "Accepted publickey .* RSA SHA256:" sshd.log || bad "no login with the RSA key"
    grep -q "Accepted publickey .* ECDSA SHA256:" sshd.log || bad "no login with the EC key"
    # A wrong PIN: no login, and the right PIN still works afterwards.
    printf 'wrong-pin-0000\n' >pin
    out=$(login -I "$module" -o IdentityAgent=none)
    [ -z "$out" ] || bad "logged in with a wrong PIN"
    printf '%s\n' "$user_pin" >pin
    [ "$(login -I "$module" -o IdentityAgent=none)" = ok ] ||
      { bad "the right PIN no longer logs in after a wrong one"; cat ssh.err; }
    ;;
  *) bad "unknown case $what" ;;
esac
[ $fail -eq 0 ] && say "openssh $what: passed"
exit $fail
