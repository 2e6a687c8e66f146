# Shell pieces of the loopback comparisons with nginx; sourced by the bench scripts.

# A free TCP port on 127.0.0.1.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until /file.txt answers on the port (10 s at most).
wait_port() {
  for _ in $(seq 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/file.txt"; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# Starts nginx in the background with one worker serving ROOT on 127.0.0.1:PORT, each connection
# closed after its reply, its files under WORK/nginx; the caller waits for it and kills it.
#   start_nginx NGINX WORK PORT ROOT
start_nginx() {
  local nginx=$1 work=$2 port=$3 www=$4
  mkdir -p "$work/nginx"
  # nginx's worker runs as an unprivileged user.
  chmod -R a+rX "$work"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
CONF
  "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
}
