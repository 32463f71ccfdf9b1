// The Files page: what the assistant made and what was put in the documents folder.

let files = null;

function fileRow(f) {
  return '<div class="row frow"><div class="badge">' + ic('file') + '</div>' +
    div('grow', '<b class="ell">' + esc(f.name) + '</b>' +
      div('small muted', esc(size(f.size)) + ' · ' + esc(when(f.modified)))) +
    btn('', 'openFile', tx('Open', 'เปิด'), ' data-name="' + esc(f.name) + '"') + '</div>';
}

function noFiles() {
  return div('empty', '<div class="badge big">' + ic('folder') + '</div>' +
    '<b>' + tx('No files yet', 'ยังไม่มีไฟล์') + '</b>' +
    div('', tx('Ask the assistant: “make an Excel table of …” or “write a Word report about …”.',
      'ลองสั่งผู้ช่วย: “ทำตาราง Excel …” หรือ “ทำรายงาน Word เรื่อง …”')));
}

function viewFiles() {
  const pg = $('#page');
  if (!pg) return;
  const list = (files && Array.isArray(files.files)) ? files.files : [];
  const folder = files && files.folder ? files.folder : (S && S.docs_dir) || '';
  const rows = list.length ? list.map(fileRow).join('') : noFiles();
  const head = div('row', '<h1 class="grow">' + tx('Files', 'ไฟล์') + '</h1>' +
    btn('', 'openFile', ic('folder') + tx('Open folder', 'เปิดโฟลเดอร์'), ' data-name=""'));
  pg.innerHTML = div('wrap', head + '<p class="sub">' +
    tx('Word, Excel and text files the assistant made for you, and files you put in the folder for it to read.',
      'ไฟล์ Word, Excel และข้อความที่ผู้ช่วยสร้างให้ และไฟล์ที่คุณวางไว้ให้ผู้ช่วยอ่าน') +
    ' <span class="mono">' + esc(folder) + '</span></p>' + div('card', rows));
}
