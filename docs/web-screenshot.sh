#!/usr/bin/env bash
# Renders docs/web-status-page.png: the status page of the real program's web
# endpoint in headless chromium, the program fed by the scale simulator.
#   docs/web-screenshot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/default}
. scripts/sim-env.sh

start_xvfb
start_sim "$bin/tools/quorvel-sim/quorvel-sim" --brand Precision --weight 1234.5
write_config Precision 'C:\Pesagem'
read -r web < <(free_ports 1 8787)
write_web_config "$XDG_CONFIG_HOME/quorvel/quorvel.ini" "$web"
"$bin/shell/quorvel" 2>/dev/null &
track $!
wait_until 15 listening "$web" || { echo "nothing listens on port $web" >&2; exit 1; }
/usr/bin/python3 - "http://127.0.0.1:$web/" docs/web-status-page.png "$work/chromium" <<'PY'
import sys
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

url, png, profile = sys.argv[1:]
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run",
             f"--user-data-dir={profile}"]:
    options.add_argument(flag)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 900, "height": 540, "deviceScaleFactor": 1, "mobile": False})
    driver.get(url)
    WebDriverWait(driver, 15).until(
        lambda d: d.find_element("id", "situacao").text == "Estável")
    driver.save_screenshot(png)
finally:
    driver.quit()
PY
echo docs/web-status-page.png
